// The system's side of the model test: a destination of each kind (a local
// folder, FAT and exFAT images through FUSE, the three loopback services),
// profiles of each kind, and backup-host runs and restores as a user starts
// them, with something done to them while they run.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "model/ModelTree.h"
#include "support/ChildProcess.h"
#include "support/RemovableDisk.h"
#include "support/TempDir.h"

namespace fakecloud {
class FakeServer;
class FakeDropbox;
class FakeGoogle;
class FakeOneDrive;
class FakeRelay;
}  // namespace fakecloud

namespace model {

enum class Destination { Local, Fat, ExFat, Dropbox, Google, OneDrive };
const char* DestinationName(Destination d);
bool ParseDestination(const std::string& name, Destination& out);
bool IsCloud(Destination d);

struct ProfileKind {
    bool compressed = false;
    bool encrypted = false;  // names and contents
    bool versioned = false;
    bool sync = false;
    bool continuous = false;  // the schedule that watches the sources until stopped
    std::string Text() const;
};

// One profile as the test made it.
struct Profile {
    std::string id;
    std::string name;
    std::vector<std::string> sources;
    ProfileKind kind;
};

// What one run or restore said.
struct HostResult {
    int exitCode = -1;   // -1: killed or did not exit
    bool killed = false;
    std::string output;
    long long filesErrors = -1;  // of the Ended status; -1 when none came
    long long lastError = -1;
    bool ended = false;
};

class Road {
public:
    explicit Road(Destination d);
    ~Road();
    Road(const Road&) = delete;
    Road& operator=(const Road&) = delete;

    // Makes the destination; empty when ready, else why it cannot be here.
    std::string Prepare();
    Destination Kind() const { return m_dest; }
    Precision Keeps() const;

    testsupport::TempDir& Root() { return m_root; }
    std::string UserFolder() const { return m_root / "user"; }
    // The folder a local, FAT or exFAT destination lives in.
    std::string DestinationFolder() const;

    // Creates the profile through the host; its CreateBackupProfile result line.
    bool Create(const Profile& p, std::string& out);
    // A run of the profile to its end. While it goes on, tick is called
    // every few milliseconds with the host's pid and the milliseconds since
    // it started (a continuous run goes on until tick stops it).
    HostResult Run(const Profile& p, const std::function<void(pid_t, long)>& tick);
    // Restores the profile's set into a new folder; the folder the set came
    // back in (the set's own folder inside it), empty when none.
    HostResult Restore(const Profile& p, std::string& setFolder);

    // The destination goes away during a run: the disk is detached at once
    // (a lazy unmount), the local folder moved aside. Back after the run.
    bool TakeAway();
    // Unmounts a FAT or exFAT disk and mounts it again (pulled and put
    // back between runs); true elsewhere.
    bool Replug();
    // Puts it back; false (with why) when something was made in its place.
    bool PutBack(std::string& why);
    bool CanTakeAway() const { return m_dest != Destination::Dropbox && m_dest != Destination::Google && m_dest != Destination::OneDrive; }

    // Cloud faults for the next run: an error answer, a page that is not
    // JSON, a stall (the request limit is short), on the n-th request of a
    // kind; a hook that runs when a file's second upload chunk arrives.
    void AddServiceFault(int kind, int nth);
    void OnSecondChunk(std::function<void()> hook);
    void ClearServiceFaults();
    std::string FaultName(int kind) const;

    // What the destination holds outside the profiles' own sets: entries
    // beside the profiles' folders of a local, FAT or exFAT destination, or
    // paths of a Dropbox or OneDrive account outside every profile's remote
    // folder (Google Drive's fake keeps its own store and is not looked at).
    std::vector<std::string> Strays(const std::vector<Profile>& profiles);

    // The wrapped pass phrase of encrypted profiles.
    const std::string& Wrapped() const { return m_wrapped; }

private:
    int Host(const std::string& args, std::string& out, const std::string& input = {});
    std::string Command(const std::string& args) const;
    std::string ProfileJson(const Profile& p) const;
    std::string RemoteRoot(const Profile& p);

    Destination m_dest;
    testsupport::TempDir m_root;
    testsupport::SessionProcess m_desktop;
    testsupport::RemovableDisk m_disk;
    std::unique_ptr<fakecloud::FakeServer> m_fake;
    std::unique_ptr<fakecloud::FakeDropbox> m_dropbox;
    std::unique_ptr<fakecloud::FakeGoogle> m_google;
    std::unique_ptr<fakecloud::FakeOneDrive> m_onedrive;
    std::unique_ptr<fakecloud::FakeRelay> m_relay;
    struct ChunkHook {
        std::mutex lock;
        bool armed = false;
    };
    std::shared_ptr<ChunkHook> m_hook;
    std::string m_wrapped;
    bool m_away = false;
    int m_restores = 0;
    int m_runs = 0;
};

// The integer after "key": in the last line that holds prefix; -1 if none.
long long LastNumber(const std::string& out, const std::string& prefix, const std::string& key);

}  // namespace model
