#include "LoopbackHub.hpp"
#include "MLXPredictor/HTTPSModelDownloader.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <thread>
#include <sys/stat.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace corvel;
namespace fs = std::filesystem;

namespace {

std::string sha256(const std::string& s) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
    std::string out;
    const char* hex = "0123456789abcdef";
    for (unsigned char c : d) out += {hex[c >> 4], hex[c & 15]};
    return out;
}

// A weight file the downloader accepts without a listed checksum: a safetensors header naming no
// tensor, then `payload`.
std::string weightFile(const std::string& payload) {
    std::string out(8, '\0');
    out[0] = 2;
    return out + "{}" + payload;
}

std::string text_upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class DownloaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velmarin-dl-XXXXXX";
        root_ = mkdtemp(tmpl);
        root_ /= "models";
    }
    void TearDown() override { fs::remove_all(root_.parent_path()); }

    std::vector<int64_t> download(const std::vector<std::string>& patterns = {},
                                  const std::string& id = "owner/tiny") {
        std::vector<int64_t> seen;
        HTTPSModelDownloader dl(root_, hub_.baseURL());
        dl.download(id, std::nullopt, patterns, false,
                    [&](const DownloadProgress& p) { seen.push_back(p.completedUnitCount); });
        return seen;
    }
    fs::path folder() const { return root_ / "owner--tiny" / "main"; }

    testhub::LoopbackHub hub_;
    fs::path root_;
};

} // namespace

TEST_F(DownloaderTest, FetchesListedFilesThroughRedirectsIntoTheRevisionFolder) {
    const std::string weights(5000, 'w');
    hub_.addFile("config.json", {"{}", "", true});
    hub_.addFile("model.safetensors", {weights, sha256(weights), true});
    hub_.addFile("nested/tokenizer.json", {"{\"v\":1}", "", true});
    hub_.addFile("optiq/extra.json", {"x", "", true});
    hub_.addListingItem(R"({"type":"directory","path":"nested"})");

    auto progress = download();

    EXPECT_EQ(readAll(folder() / "config.json"), "{}");
    EXPECT_EQ(readAll(folder() / "model.safetensors"), weights);
    EXPECT_EQ(readAll(folder() / "nested" / "tokenizer.json"), "{\"v\":1}");
    EXPECT_FALSE(fs::exists(folder() / "optiq"));
    EXPECT_FALSE(fs::exists(folder() / "model.safetensors.partial"));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), static_cast<int64_t>(2 + weights.size() + 7));

    // A second run skips what is present at its listed size.
    download();
    EXPECT_EQ(hub_.requestsFor("model.safetensors"), 1);
    EXPECT_EQ(hub_.requestsFor("config.json"), 1);
}

TEST_F(DownloaderTest, PatternsSelectByWholePathOrLastComponent) {
    hub_.addFile("config.json", {"{}", "", true});
    hub_.addFile("sub/extra.json", {"{}", "", true});
    hub_.addFile("README.md", {"hi", "", true});
    hub_.addFile("model.safetensors", {"w", "", true});
    download({"*.json"});
    EXPECT_TRUE(fs::exists(folder() / "config.json"));
    EXPECT_TRUE(fs::exists(folder() / "sub" / "extra.json"));
    EXPECT_FALSE(fs::exists(folder() / "README.md"));
    EXPECT_FALSE(fs::exists(folder() / "model.safetensors"));
    EXPECT_TRUE(HTTPSModelDownloader::glob("*.json", "a/b.json"));
    EXPECT_FALSE(HTTPSModelDownloader::glob("*.JSON", "a.json"));
}

TEST_F(DownloaderTest, HostileListingPathsAreNeverWritten) {
    hub_.addFile("config.json", {"{}", "", true});
    for (const char* path : {"../escape.json", "/etc/absolute.json", "a/../../up.json", "a\\\\b.json", "a//b.json",
                             "./dot.json"})
        hub_.addListingItem(std::string(R"({"type":"file","path":")") + path + R"(","size":2})");
    download();
    EXPECT_TRUE(fs::exists(folder() / "config.json"));
    EXPECT_FALSE(fs::exists(root_ / "owner--tiny" / "escape.json"));
    EXPECT_FALSE(fs::exists(root_ / "up.json"));
    size_t files = 0;
    for (auto& e : fs::recursive_directory_iterator(root_.parent_path()))
        files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u);
    for (const char* ok : {"a.json", "sub/dir/a.json"}) EXPECT_TRUE(HTTPSModelDownloader::isSafeListedPath(ok));
    const std::string bad[] = {"", "/a", "a/", "..", "a/./b", std::string("a\0b", 3)};
    for (const std::string& path : bad) EXPECT_FALSE(HTTPSModelDownloader::isSafeListedPath(path)) << path;
}

TEST_F(DownloaderTest, ChecksumMismatchFailsAndLeavesNoWeights) {
    hub_.addFile("config.json", {"{}", "", true});
    hub_.addFile("model.safetensors", {"tampered", sha256("original"), true});
    try {
        download();
        FAIL() << "expected a checksum failure";
    } catch (const ModelDownloadError& e) {
        EXPECT_EQ(e.kind(), ModelDownloadError::Kind::checksum);
    }
    for (auto& e : fs::recursive_directory_iterator(root_))
        EXPECT_EQ(e.path().string().find(".safetensors"), std::string::npos) << e.path();
}

TEST_F(DownloaderTest, FailuresCarryTheirMessages) {
    hub_.setListingStatus(404);
    try {
        download();
        FAIL();
    } catch (const ModelDownloadError& e) {
        EXPECT_STREQ(e.what(), "Couldn't list files for owner/tiny (HTTP 404).");
    }
    EXPECT_TRUE(fs::is_directory(folder())); // made before the listing was asked for

    hub_.setListingStatus(200);
    hub_.addFile("a.safetensors", {weightFile("first"), "", true});
    hub_.addFile("b.json", {"{}", "", true});
    hub_.refuse("b.json");
    try {
        download();
        FAIL();
    } catch (const ModelDownloadError& e) {
        EXPECT_STREQ(e.what(), "Download failed for b.json (HTTP 403).");
    }
    // A half-downloaded model has no weight file under its final name.
    EXPECT_FALSE(fs::exists(folder() / "a.safetensors"));

    for (const char* id : {"noslash", "a/b/c", "../x", "a/..", "a/b c", "a\\b/c"}) {
        try {
            download({}, id);
            FAIL() << id;
        } catch (const ModelDownloadError& e) {
            EXPECT_EQ(e.kind(), ModelDownloadError::Kind::badRepoId) << id;
            EXPECT_EQ(std::string(e.what()), "\u201C" + std::string(id) + "\u201D isn't a usable Hugging Face repo id.");
        }
    }
    hub_.setRawListing("{not json");
    EXPECT_THROW(download(), ModelDownloadError);
}

TEST(HttpClient, RefusesPlainHttpOutsideLoopback) {
    EXPECT_TRUE(isLoopbackAddress("http://127.0.0.1:8080/x"));
    EXPECT_TRUE(isLoopbackAddress("http://[::1]/"));
    EXPECT_FALSE(isLoopbackAddress("http://127.example.com/"));
    EXPECT_FALSE(isLoopbackAddress("http://10.0.0.1/"));
    CurlHttpClient client;
    EXPECT_THROW(client.get("http://example.com/", 1024, std::chrono::seconds(5)), TransportError);
}

namespace {

struct FileAndMode {
    fs::path path;
    mode_t mode;
};

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

std::string failureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const ModelDownloadError& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("not a download error: ") + e.what();
    }
    return "no failure";
}

} // namespace

// A symlink planted in a model folder must never carry a write outside it: not as a folder on
// the way, not at the temporary name, not at the final name.
TEST_F(DownloaderTest, SymlinksInTheModelFolderAreNeverFollowed) {
    const fs::path outside = root_.parent_path() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "victim") << "precious";
    auto outsideHoldsOnlyTheVictim = [&] {
        return std::distance(fs::directory_iterator(outside), fs::directory_iterator()) == 1 &&
               readAll(outside / "victim") == "precious";
    };
    hub_.addFile("config.json", {"{}", "", true});
    hub_.addFile("tokenizer.json", {"{\"t\":1}", "", true});
    fs::create_directories(folder());
    fs::create_symlink(outside / "victim", folder() / ".config.json.download");
    fs::create_symlink(outside / "victim", folder() / "tokenizer.json");
    EXPECT_EQ(failureOf([&] { download(); }), "no failure");
    EXPECT_TRUE(outsideHoldsOnlyTheVictim());
    // The planted links at file names were replaced, not followed.
    EXPECT_EQ(readAll(folder() / "config.json"), "{}");
    EXPECT_FALSE(fs::is_symlink(folder() / "tokenizer.json"));
    EXPECT_EQ(readAll(folder() / "tokenizer.json"), "{\"t\":1}");

    // A linked folder on the way fails that file.
    hub_.addFile("nested/inner.json", {"{\"n\":1}", "", true});
    fs::create_directory_symlink(outside, folder() / "nested");
    const std::string failure = failureOf([&] { download(); });
    EXPECT_EQ(failure.rfind("Download failed for inner.json (\u201Cnested\u201D is a symbolic link;", 0), 0u) << failure;
    EXPECT_TRUE(outsideHoldsOnlyTheVictim());

    // A linked revision or repository folder is refused as a whole, and the message says so.
    fs::remove_all(root_ / "owner--tiny");
    fs::create_directories(root_ / "owner--tiny");
    fs::create_directory_symlink(outside, root_ / "owner--tiny" / "main");
    std::string whole = failureOf([&] { download(); });
    EXPECT_EQ(whole.rfind("Download failed for " + folder().string() + " (\u201Cmain\u201D is a symbolic link;", 0), 0u)
        << whole;
    EXPECT_TRUE(outsideHoldsOnlyTheVictim());
    fs::remove_all(root_ / "owner--tiny");
    fs::create_directory_symlink(outside, root_ / "owner--tiny");
    whole = failureOf([&] { download(); });
    EXPECT_EQ(whole.rfind("Download failed for " + (root_ / "owner--tiny").string() + " (\u201Cowner--tiny\u201D is a symbolic link;", 0), 0u)
        << whole;
    EXPECT_TRUE(outsideHoldsOnlyTheVictim());
}

TEST_F(DownloaderTest, FoldersArePrivateAndFilesOwnerOnly) {
    const mode_t old = ::umask(0);
    hub_.addFile("config.json", {"{}", "", true});
    hub_.addFile("sub/model.safetensors", {weightFile("weights"), "", true});
    download();
    ::umask(old);
    for (const auto& [path, mode] : {FileAndMode{root_ / "owner--tiny", 0700}, FileAndMode{folder(), 0700},
                                     FileAndMode{folder() / "sub", 0700}, FileAndMode{folder() / "config.json", 0600},
                                     FileAndMode{folder() / "sub" / "model.safetensors", 0600}})
        EXPECT_EQ(modeOf(path), mode) << path;
}

TEST_F(DownloaderTest, BodyBeyondTheListedSizeFailsTheFile) {
    hub_.addFile("config.json", {std::string(100000, 'x'), "", true, 10});
    EXPECT_EQ(failureOf([&] { download(); }),
              "Download failed for config.json (the server sent more than the listed 10 bytes).");
    EXPECT_FALSE(fs::exists(folder() / "config.json"));
    EXPECT_EQ(fs::directory_iterator(folder()) == fs::directory_iterator(), true) << "no temporary file stays";

    hub_.addFile("config.json", {"short", "", true, 10});
    EXPECT_EQ(failureOf([&] { download(); }),
              "Download failed for config.json (the server sent 5 of the listed 10 bytes).");
    EXPECT_FALSE(fs::exists(folder() / "config.json"));
}

TEST_F(DownloaderTest, MalformedChecksumIdFailsTheFile) {
    for (const std::string& oid : std::vector<std::string>{"sha256:1234", std::string(64, 'g'), std::string(63, 'a'), ""}) {
        hub_.addFile("model.safetensors", {"weights", oid.empty() ? "x" : oid, true});
        if (oid.empty()) hub_.setRawListing(R"([{"type":"file","path":"model.safetensors","size":7,"lfs":{}}])");
        EXPECT_EQ(failureOf([&] { download(); }),
                  "Download failed for model.safetensors (the listing gives no valid SHA-256 checksum).")
            << oid;
        EXPECT_FALSE(fs::exists(folder() / "model.safetensors"));
        EXPECT_FALSE(fs::exists(folder() / "model.safetensors.partial"));
    }
    // Upper-case hexadecimal with the "sha256:" prefix is a valid id.
    hub_.setRawListing("");
    hub_.addFile("model.safetensors", {"weights", "sha256:" + text_upper(sha256("weights")), true});
    EXPECT_EQ(failureOf([&] { download(); }), "no failure");
    EXPECT_EQ(readAll(folder() / "model.safetensors"), "weights");
}

// A file list naming more entries than any model repository holds is refused as too large, before
// anything is fetched or built from it; one at the limit is read.
TEST_F(DownloaderTest, AFileListPastTheEntryLimitIsRefusedAsTooLarge) {
    auto listing = [](size_t count) {
        std::string json = "[";
        for (size_t i = 0; i < count; ++i) json += std::string(i ? "," : "") + R"({"type":"directory","path":"d)" + std::to_string(i) + "\"}";
        return json + "]";
    };
    hub_.setRawListing(listing(HTTPSModelDownloader::maxListingEntries));
    EXPECT_EQ(failureOf([&] { download(); }), "no failure");
    hub_.setRawListing(listing(HTTPSModelDownloader::maxListingEntries + 1));
    EXPECT_EQ(failureOf([&] { download(); }),
              "Couldn't list files for owner/tiny (the file list is too large: it names more than 10,000 files, far "
              "more than a model repository holds).");
    // What is wrong with a shorter list is still said as before.
    for (const char* bad : {R"([{"type":"file"}])", R"([{"type":7,"path":"a"}])", R"([5])", R"({"type":"file"})"}) {
        hub_.setRawListing(bad);
        EXPECT_EQ(failureOf([&] { download(); }), "Couldn't read the file list for owner/tiny.") << bad;
    }
}

// Weights listed without a checksum whose bytes are no safetensors file (a header length of zero:
// "header too short") fail their download, and nothing of them stays in the model folder.
TEST_F(DownloaderTest, UnchecksummedWeightsThatAreNoSafetensorsFileAreRemoved) {
    hub_.addFile("config.json", {"{}", "", true});
    hub_.addFile("model.safetensors", {std::string(4096, '\0'), "", true});
    EXPECT_EQ(failureOf([&] { download(); }),
              "Download failed for model.safetensors (it is no usable safetensors file: header too short).");
    for (const auto& entry : fs::directory_iterator(folder()))
        EXPECT_EQ(entry.path().filename(), "config.json") << "left behind: " << entry.path();
    // A real one (a header naming no tensor) passes.
    hub_.addFile("model.safetensors", {weightFile(""), "", true});
    EXPECT_EQ(failureOf([&] { download(); }), "no failure");
    EXPECT_TRUE(fs::exists(folder() / "model.safetensors"));
}

TEST_F(DownloaderTest, NamesAreEncodedInAddressesAndTemporaryNamesFitTheFileSystem) {
    const std::vector<std::string> names = {
        "with space.json", "caf\xC3\xA9.json", "a?b.json", "c#d.json", "e%20f.json", "line\nfeed.json",
        std::string(245, 'n') + ".json",               // 250 bytes: the name itself is legal
        "w" + std::string(236, 'w') + ".safetensors",  // 249 bytes, staged under a longer name
    };
    auto body = [&](size_t i) {
        const std::string text = "body " + std::to_string(i);
        return names[i].ends_with(".safetensors") ? weightFile(text) : text;
    };
    for (size_t i = 0; i < names.size(); ++i) hub_.addFile(names[i], {body(i), "", true});
    hub_.addFile("a", {"wrong resource", "", true}); // what "a?b.json" asked for unencoded
    EXPECT_EQ(failureOf([&] { download(); }), "no failure");
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(readAll(folder() / names[i]), body(i)) << i;
    for (const auto& e : fs::directory_iterator(folder()))
        EXPECT_NE(e.path().filename().string().front(), '.') << "temporary file left: " << e.path();
}

TEST_F(DownloaderTest, FileSystemErrorsNameTheRealCause) {
    hub_.addFile("nested/tokenizer.json", {"{}", "", true});
    fs::create_directories(folder());
    std::ofstream(folder() / "nested") << "a file where the folder goes";
    EXPECT_EQ(failureOf([&] { download(); }), "Download failed for tokenizer.json (Not a directory).");

    fs::remove(folder() / "nested");
    hub_.addFile("nested/" + std::string(256, 'n'), {"x", "", true});
    EXPECT_EQ(failureOf([&] { download(); }), "Download failed for " + std::string(256, 'n') + " (File name too long).");
}

TEST_F(DownloaderTest, CancellingStopsAtTheNextChunkAndKeepsFinishedFiles) {
    const std::string weights = weightFile(std::string(3 << 20, 'w'));
    hub_.addFile("a.safetensors", {weights, "", true});
    hub_.addFile("b.safetensors", {weights, "", true});
    auto cancellation = makeCancellationToken();
    HTTPSModelDownloader dl(root_, hub_.baseURL());
    int64_t last = 0;
    const std::string failure = failureOf([&] {
        dl.download("owner/tiny", std::nullopt, {}, false,
                    [&](const DownloadProgress& p) {
                        last = p.completedUnitCount;
                        // Called off a little into the second file.
                        if (p.completedUnitCount > static_cast<int64_t>(weights.size()) + 1000) cancellation->cancel();
                    },
                    cancellation);
    });
    EXPECT_EQ(failure, "The download of owner/tiny was cancelled.");
    EXPECT_LT(last, static_cast<int64_t>(2 * weights.size()));
    // The finished file stays staged for the next attempt, which fetches only the other one.
    EXPECT_TRUE(fs::exists(folder() / "a.safetensors.partial"));
    EXPECT_FALSE(fs::exists(folder() / ".b.safetensors.partial.download"));
    download();
    EXPECT_EQ(hub_.requestsFor("a.safetensors"), 1);
    EXPECT_EQ(hub_.requestsFor("b.safetensors"), 2);
    EXPECT_EQ(readAll(folder() / "b.safetensors"), weights);

    // A progress handler's own exception (a caller's way to stop) ends the transfer and comes
    // out as it is, never thrown through the transport.
    fs::remove_all(root_);
    EXPECT_EQ(failureOf([&] {
                  dl.download("owner/tiny", std::nullopt, {}, false,
                              [](const DownloadProgress&) { throw std::runtime_error("stopped by the window"); });
              }),
              "not a download error: stopped by the window");
    EXPECT_FALSE(fs::exists(folder() / ".a.safetensors.partial.download"));
}

namespace {

// Records what the downloader asks of its transport and answers every file with its body.
class RecordingClient final : public HttpClient {
public:
    HttpResponse get(const std::string&, size_t, std::chrono::seconds deadline, const CancellationToken&) override {
        deadlines["(listing)"] = deadline;
        return {200, R"([{"type":"file","path":"small.json","size":1000},)"
                     R"({"type":"file","path":"large.safetensors","size":1000000000},)"
                     R"({"type":"file","path":"unsized.json"}])"};
    }
    long download(const std::string& url, const std::function<bool(std::string_view)>& onChunk,
                  std::chrono::seconds deadline, const CancellationToken&) override {
        deadlines[url.substr(url.rfind('/') + 1)] = deadline;
        const std::string chunk(4096, 'x');
        return onChunk(std::string_view(chunk).substr(0, 1)) ? 200 : 0;
    }
    std::map<std::string, std::chrono::seconds> deadlines;
};

} // namespace

TEST_F(DownloaderTest, EachFileHasADeadlineProportionalToItsSize) {
    auto client = std::make_shared<RecordingClient>();
    HTTPSModelDownloader dl(root_, "https://hub.invalid/", client);
    for (const char* name : {"small.json", "large.safetensors", "unsized.json"})
        (void)failureOf([&] { dl.download("owner/tiny", std::nullopt, {name}, false, {}); });
    ASSERT_EQ(client->deadlines.size(), 4u);
    // The listing has one too, whatever its size: nothing waits on a request without end.
    EXPECT_GT(client->deadlines["(listing)"].count(), 0);
    EXPECT_LE(client->deadlines["(listing)"], std::chrono::minutes(5));
    const auto small = client->deadlines["small.json"], large = client->deadlines["large.safetensors"];
    EXPECT_GT(small.count(), 0);
    EXPECT_GT(large, small * 100) << "a gigabyte gets far longer than a kilobyte";
    EXPECT_LT(large, std::chrono::hours(24));
    EXPECT_GT(client->deadlines["unsized.json"], small);
}

// The transport gives up a transfer that trickles past its deadline, even though bytes keep
// arriving (so the stall timeout never fires): a file, and a listing dripped a byte at a time.
TEST(HttpClient, AbandonsATransferAtItsDeadline) {
    testhub::LoopbackHub hub;
    hub.addFile("slow.bin", {std::string(1000, 's'), "", true, std::nullopt, 20});
    hub.stallListings(testhub::LoopbackHub::Stall::drip, 1 << 30, 100); // a listing of ~60 bytes
    CurlHttpClient client;
    size_t received = 0;
    EXPECT_THROW(client.download(hub.baseURL() + "owner/tiny/resolve/main/slow.bin",
                                 [&](std::string_view chunk) {
                                     received += chunk.size();
                                     return true;
                                 },
                                 std::chrono::seconds(1)),
                 TransportError);
    EXPECT_GT(received, 0u);
    EXPECT_LT(received, 1000u);

    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(client.get(hub.baseURL() + "api/models/owner/tiny/tree/main?recursive=1", 1 << 20,
                            std::chrono::seconds(1)),
                 TransportError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// A connection that sends headers and then nothing (or a listing at a byte every half second)
// never trips the stall timeout quickly; calling the download off still ends it at once.
TEST_F(DownloaderTest, CancellingEndsAStalledRequestWithinASecond) {
    enum class Where { listingSilent, listingDripped, fileSilent };
    for (Where where : {Where::listingSilent, Where::listingDripped, Where::fileSilent}) {
        SCOPED_TRACE(static_cast<int>(where));
        testhub::LoopbackHub hub;
        testhub::LoopbackHub::File config("{}");
        config.stallAfterHeaders = where == Where::fileSilent;
        hub.addFile("config.json", config);
        if (where == Where::listingSilent) hub.stallListings(testhub::LoopbackHub::Stall::afterHeaders);
        if (where == Where::listingDripped) hub.stallListings(testhub::LoopbackHub::Stall::drip);
        auto cancellation = makeCancellationToken();
        HTTPSModelDownloader dl(root_, hub.baseURL());
        auto failure = std::async(std::launch::async, [&] {
            return failureOf([&] { dl.download("owner/tiny", std::nullopt, {}, false, {}, cancellation); });
        });
        // Cancelled once the request is under way (and, for the file, its headers are in).
        for (int i = 0; i < 2000; ++i) {
            if (where == Where::fileSilent ? hub.requestsFor("config.json") > 0 : hub.listingRequests() > 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_EQ(failure.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "it did not stall";
        const auto cancelled = std::chrono::steady_clock::now();
        cancellation->cancel();
        const bool ended = failure.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        ASSERT_TRUE(ended);
        EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(1));
        EXPECT_EQ(failure.get(), "The download of owner/tiny was cancelled.");
        EXPECT_FALSE(fs::exists(folder() / "config.json"));
    }
}

// A path the listing gives twice is one file: fetched once, and the finished download is whole.
TEST_F(DownloaderTest, AFileListedTwiceIsFetchedOnce) {
    hub_.addFile("config.json", {"{}", "", true});
    hub_.addFile("model.safetensors", {"weights", sha256("weights"), true});
    hub_.addListingItem(R"({"type":"file","path":"model.safetensors","size":7})");
    hub_.addListingItem(R"({"type":"file","path":"config.json","size":2})");
    auto progress = download();
    EXPECT_EQ(readAll(folder() / "model.safetensors"), "weights");
    EXPECT_FALSE(fs::exists(folder() / "model.safetensors.partial"));
    EXPECT_EQ(hub_.requestsFor("model.safetensors"), 1);
    EXPECT_EQ(hub_.requestsFor("config.json"), 1);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 9);
}

// Listed sizes near the largest count: the progress total saturates instead of overflowing.
TEST_F(DownloaderTest, HugeListedSizesKeepTheProgressInRange) {
    constexpr int64_t largest = std::numeric_limits<int64_t>::max();
    hub_.addFile("a.json", {"{}", "", true});
    hub_.addFile("b.bin", {"b", "", true, largest});
    hub_.addFile("c.bin", {"c", "", true, largest});
    std::vector<DownloadProgress> seen;
    HTTPSModelDownloader dl(root_, hub_.baseURL());
    const std::string failure =
        failureOf([&] { dl.download("owner/tiny", std::nullopt, {}, false, [&](const DownloadProgress& p) { seen.push_back(p); }); });
    EXPECT_EQ(failure, "Download failed for b.bin (the server sent 1 of the listed " + std::to_string(largest) + " bytes).");
    ASSERT_FALSE(seen.empty());
    for (const auto& p : seen) {
        EXPECT_EQ(p.totalUnitCount, largest);
        EXPECT_GE(p.completedUnitCount, 0);
        EXPECT_GE(p.fractionCompleted(), 0.0);
        EXPECT_LE(p.fractionCompleted(), 1.0);
    }
}

// Each message names what failed and why: the hub's address when that is what is wrong, the
// file (or the listing) beside the transport's own reason.
TEST_F(DownloaderTest, MessagesNameTheFileAndTheRealCause) {
    HTTPSModelDownloader badHub(root_, "http://127.0.0.1:1/{evil}/");
    EXPECT_EQ(failureOf([&] { badHub.download("evil/drip2", std::nullopt, {}, false, {}); }),
              "The model hub's address (the \u201CmodelHubBaseURL\u201D setting) isn't a usable web address.");
    HTTPSModelDownloader notAnAddress(root_, "127.0.0.1/hub/");
    EXPECT_EQ(failureOf([&] { notAnAddress.download("owner/tiny", std::nullopt, {}, false, {}); }),
              "The model hub's address (the \u201CmodelHubBaseURL\u201D setting) isn't a usable web address.");

    testhub::LoopbackHub::File cut(std::string(100, 'x'));
    cut.closeAfterBytes = 50;
    hub_.addFile("tokenizer.json", cut);
    const std::string transfer = failureOf([&] { download(); });
    EXPECT_EQ(transfer.rfind("Download failed for tokenizer.json (", 0), 0u) << transfer;
    EXPECT_NE(transfer.find("50 bytes remaining"), std::string::npos) << transfer;

    // Nothing listens on this port: the listing's failure says so, and what was being listed.
    int port = 0;
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port = ntohs(address.sin_port);
        ::close(fd); // bound, never listened on, and closed: connections are refused
    }
    HTTPSModelDownloader nobody(root_, "http://127.0.0.1:" + std::to_string(port) + "/");
    const std::string listing = failureOf([&] { nobody.download("owner/tiny", std::nullopt, {}, false, {}); });
    EXPECT_EQ(listing.rfind("Couldn't list files for owner/tiny (", 0), 0u) << listing;
    EXPECT_NE(listing.find("onnect"), std::string::npos) << listing;
}

// Two downloads of one revision at once (a superseded load still winding down beside its
// successor, or the settings window beside the runner) share the folder's temporary names:
// they take turns, and both end with every file intact.
TEST_F(DownloaderTest, ConcurrentDownloadsOfOneRevisionTakeTurns) {
    std::string weights;
    for (int i = 0; i < (1 << 20); ++i) weights.push_back(static_cast<char>('a' + i % 26));
    hub_.addFile("model.safetensors", {weights, sha256(weights), true});
    hub_.addFile("config.json", {"{}", "", true});
    for (int round = 0; round < 5; ++round) {
        fs::remove_all(root_);
        std::vector<std::string> failures(4);
        std::vector<std::thread> threads;
        for (size_t t = 0; t < failures.size(); ++t)
            threads.emplace_back([&, t] { failures[t] = failureOf([&] { download(); }); });
        for (auto& thread : threads) thread.join();
        for (const auto& failure : failures) EXPECT_EQ(failure, "no failure") << "round " << round;
        EXPECT_EQ(readAll(folder() / "model.safetensors"), weights);
    }
}
