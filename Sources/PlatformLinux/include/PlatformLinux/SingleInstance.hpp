// One running copy of the program per user and display. The first start takes a lock in a private
// folder of the user's runtime directory ($XDG_RUNTIME_DIR/velmarin, 0700, owned by the user,
// never a symbolic link) and listens on a socket there; a later start finds the lock taken, sends
// the running copy a request over that socket (it checks that the peer is the same user) and ends.
// Without a runtime directory of the user's own (unset, missing, or another user's) the lock goes
// into a folder of the user's own beside the others' in /tmp (velmarin-<uid>, 0700), checked for
// its owner and mode before use.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace corvel {

class SingleInstance {
  public:
    enum class Claim {
        acquired,      // this process is the running copy
        heldByAnother, // another copy for this user and display runs
        unavailable,   // no safe place for the lock (see problem()): the program does not start
    };

    // `display` is the X11 display name ($DISPLAY); it is part of the lock's name.
    // `fallbackParent` holds the lock folder when `runtimeDirectory` cannot be used.
    SingleInstance(std::filesystem::path runtimeDirectory, std::string display,
                   std::filesystem::path fallbackParent = "/tmp");
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    Claim claim();
    const std::string& problem() const { return problem_; }

    // The running copy: the listening socket (non-blocking), -1 when there is none.
    int listeningSocket() const { return listener_; }
    // The running copy, when the listening socket is readable: takes one request from a process of
    // the same user, answers it (with `answer` of its text, one short line; "ok" without one) and
    // returns its text; nothing for a connection of another user or one that sends nothing in time.
    std::optional<std::string> takeRequest(const std::function<std::string(const std::string&)>& answer = {});

    // A later start: sends `request` to the running copy and waits up to `seconds` for its answer
    // (retrying while the running copy is still starting to listen). The answer, or nothing.
    std::optional<std::string> askRunningCopy(const std::string& request, double seconds);
    // The same, true when it answered.
    bool sendToRunningCopy(const std::string& request, double seconds) {
        return askRunningCopy(request, seconds).has_value();
    }

    // The folder and file names used (known once claim() chose the folder), for tests and messages.
    std::filesystem::path folder() const { return folder_; }
    std::filesystem::path socketPath() const;

  private:
    bool openFolder();
    // Opens `name` in the folder `parent` (made 0700 when missing) when it is a private folder
    // of this user's; -1 with problem_ set otherwise.
    int openPrivateFolder(int parent, const std::filesystem::path& path);
    std::filesystem::path runtimeDirectory_;
    std::filesystem::path fallbackParent_;
    std::filesystem::path folder_;
    std::string key_;
    std::string problem_;
    int folderFd_ = -1;
    int lockFd_ = -1;
    int listener_ = -1;
};

} // namespace corvel
