/*
 * Keeps a per-thread flag whose earlier value each mark saves and restores, so marks can nest.
 */
#include "engines/threads/LibraryThread.h"

namespace {
thread_local bool t_libraryThread = false;
}  // namespace

CLibraryThreadMark::CLibraryThreadMark() : m_was(t_libraryThread) { t_libraryThread = true; }

CLibraryThreadMark::~CLibraryThreadMark() { t_libraryThread = m_was; }

bool IsLibraryThread() { return t_libraryThread; }
