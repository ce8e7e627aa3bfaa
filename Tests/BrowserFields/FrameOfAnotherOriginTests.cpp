// Corrections typed into a text area inside a frame of another origin in Firefox ESR: the page and
// its frame come from two loopback addresses (two sites, so the frame runs in a process of its
// own), served by the test. Such a page takes in some of the Backspaces that come fast and drops
// others, and ignores edits through its editable text; every correction must end as the corrected
// word or as the word the user typed, never as the start of the old word before the new one.
#include <gtest/gtest.h>

#include "PlatformLinux/AtspiDesktop.hpp"
#include "Support/Text.hpp"

#include <QGuiApplication>

#include "FirefoxPage.hpp"
#include "VelmarinProgram.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

using namespace corvel;
using namespace corvel::testsupport;
namespace fs = std::filesystem;

namespace {

constexpr double startSeconds = 90;
constexpr double ghostSeconds = 15;
constexpr int trials = 12;
const std::string typed = "I will recieve ", corrected = "I will receive ";

// Serves fixed pages over HTTP from one loopback address, on a thread of its own, until destroyed.
class LoopbackPages {
  public:
    explicit LoopbackPages(const std::string& address) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = 0;
        if (listener_ < 0 || inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1 ||
            bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(listener_, 16) != 0)
            return;
        socklen_t size = sizeof at;
        if (getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size) != 0) return;
        port_ = ntohs(at.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackPages() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) close(listener_);
    }
    int port() const { return port_; }
    void setPage(const std::string& path, const std::string& html) {
        std::lock_guard lock(mutex_);
        pages_[path] = html;
    }

  private:
    void serve() {
        while (!stop_) {
            pollfd waiting{listener_, POLLIN, 0};
            if (poll(&waiting, 1, 100) <= 0) continue;
            const int client = accept(listener_, nullptr, nullptr);
            if (client < 0) continue;
            timeval bound{2, 0};
            setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
                const ssize_t got = recv(client, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                request.append(buffer, static_cast<size_t>(got));
            }
            std::string path;
            if (request.rfind("GET ", 0) == 0) path = request.substr(4, request.find(' ', 4) - 4);
            std::string body, status = "404 Not Found";
            {
                std::lock_guard lock(mutex_);
                if (auto it = pages_.find(path); it != pages_.end()) {
                    body = it->second;
                    status = "200 OK";
                }
            }
            const std::string answer = "HTTP/1.1 " + status +
                                       "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store"
                                       "\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            for (size_t sent = 0; sent < answer.size();) {
                const ssize_t n = send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            close(client);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::map<std::string, std::string> pages_;
    std::thread thread_;
};

// The field's text as typed: a rich-text editor keeps a typed space at the end as a no-break space.
std::string valueOf(const ElementRef& e) {
    const AttributeAnswer answer = e->attribute("AXValue");
    const std::string* s = answer.value.string();
    std::string out = s ? *s : std::string();
    for (size_t at = out.find("\xC2\xA0"); at != std::string::npos; at = out.find("\xC2\xA0", at))
        out.replace(at, 2, " ");
    return out;
}

} // namespace

TEST(FirefoxFrameOfAnotherOrigin, CorrectionsNeverLeaveTheStartOfTheOldWord) {
    if (!inDesktopSession()) GTEST_SKIP() << "needs scripts/desktop-session.sh";
    const fs::path artifacts = VELMARIN_ARTIFACTS;
    const fs::path home = makeProgramHome();
    ASSERT_FALSE(home.empty());
    ASSERT_TRUE(prepareProgramHome(home, false, {}, true));

    LoopbackPages page("127.0.0.1"), frame("127.0.0.2");
    ASSERT_GT(page.port(), 0);
    ASSERT_GT(frame.port(), 0) << "127.0.0.2 cannot be bound";
    frame.setPage("/field.html",
                  "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body style=\"margin:0\">"
                  "<textarea id=\"t\" style=\"width:760px;height:300px;font:16px sans-serif\"></textarea>"
                  "<script>document.getElementById('t').focus();</script></body></html>");
    page.setPage("/", "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Velmarin frame</title></head>"
                      "<body style=\"margin:8px\"><iframe id=\"f\" src=\"http://127.0.0.2:" +
                          std::to_string(frame.port()) +
                          "/field.html\" style=\"width:800px;height:340px\"></iframe>"
                          "<script>const f = document.getElementById('f');"
                          "f.addEventListener('load', () => f.contentWindow.focus());</script></body></html>");

    DesktopClients clients;
    ASSERT_TRUE(clients.open());
    AppProcess firefox(firefoxAt(home / "firefox", "http://127.0.0.1:" + std::to_string(page.port()) + "/"));
    ASSERT_TRUE(firefox.started()) << "firefox-esr is missing (scripts/install-deps.sh)";
    ASSERT_TRUE(waitFor([&] { return !topLevelWindows(clients.x, firefox.pid()).empty(); }, startSeconds))
        << "no Firefox window";
    const Window window = topLevelWindows(clients.x, firefox.pid()).front();
    XMoveResizeWindow(clients.x, window, 0, 0, 1000, 600);
    XSync(clients.x, False);

    Program program(VELMARIN_APP, home, {"LANG=en_US.UTF-8"});
    ASSERT_TRUE(waitUntilStarted(program, home, "failed: ", startSeconds)) << programLog(home);
    UserKeyboard user;
    ASSERT_TRUE(user.ready());
    ElementRef area;
    auto lastFocus = std::chrono::steady_clock::now() - std::chrono::seconds(10);
    waitFor(
        [&] {
            if (std::chrono::steady_clock::now() - lastFocus > std::chrono::seconds(4)) {
                focusWindow(clients.x, window);
                user.focus(window, windowFrame(clients.x, window));
                lastFocus = std::chrono::steady_clock::now();
            }
            ElementRef f = clients.desktop->systemWideElement()->attribute("AXFocusedUIElement").value.element();
            if (!f || f->pid() != firefox.pid()) return false;
            const AttributeAnswer role = f->attribute("AXRole");
            const std::string* r = role.value.string();
            if (!r || *r != "AXTextArea") return false;
            area = f;
            return true;
        },
        startSeconds, [&] { clients.desktop->pumpEvents(); });
    ASSERT_TRUE(area) << "the frame's text area never had the focus";

    // Each trial types the word after the one before; what it added is what is judged.
    int mixed = 0, correctedCount = 0, shown = 0;
    for (int trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE(trial);
        const size_t start = valueOf(area).size();
        auto added = [&] {
            const std::string v = valueOf(area);
            return v.size() >= start ? v.substr(start) : std::string();
        };
        user.type(typed);
        ASSERT_TRUE(waitFor([&] { return added() == typed; }, 10, [&] { clients.desktop->pumpEvents(); }))
            << "the trial added " << text::utf16Length(added()) << " units";
        if (!waitFor([&] { return !panelFrames(clients.x, program.pid()).empty(); }, ghostSeconds)) {
            ADD_FAILURE() << "no correction shown";
            continue;
        }
        ++shown;
        // As a person does, once the correction can be seen.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        user.key(XK_Tab);
        waitFor([&] { return added() != typed; }, 5, [&] { clients.desktop->pumpEvents(); });
        // Whatever the program does to the word is done well within this.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        clients.desktop->pumpEvents();
        const std::string word = added();
        if (word == corrected)
            ++correctedCount;
        else if (word != typed) {
            ++mixed;
            ADD_FAILURE() << "the word ended as " << word;
        }
        if (!panelFrames(clients.x, program.pid()).empty()) user.key(XK_Escape);
    }
    fs::create_directories(artifacts);
    saveScreenshot(clients.x, artifacts / "firefox-frame.png");
    EXPECT_EQ(mixed, 0);
    EXPECT_GT(correctedCount, 0) << "no correction was applied";
    EXPECT_EQ(shown, trials);
    EXPECT_EQ(program.stop(), 0);
    firefox.stop();
    clients.close();
    std::error_code ec;
    fs::copy_file(home / "data" / "Velmarin" / "velmarin.log", artifacts / "velmarin-frame.log",
                  fs::copy_options::overwrite_existing, ec);
    fs::remove_all(home, ec);
}
