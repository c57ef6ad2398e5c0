#include "engines/core/WorkGate.h"

void CWorkGate::Queued(const CBackupQueue& queue, int64_t size) {
    m_i64QueuedBytes += size;
    if (queue.Count() >= kFirstBatchItems || m_i64QueuedBytes >= kFirstBatchBytes) m_open.Set();
}

void CWorkGate::Open() { m_open.Set(); }

bool CWorkGate::IsOpen() const { return m_open.IsSet(); }

bool CWorkGate::PassOrWait() {
    if (m_open.IsSet()) return true;
    m_open.Wait(kIdleWaitMs);
    return false;
}

size_t CWorkGate::BlockedWaiters() const { return m_open.BlockedWaiters(); }
