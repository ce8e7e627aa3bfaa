#include "Snippets/SnippetStore.hpp"
#include "Support/Log.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdlib.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace corvel;

namespace {

Uuid id(int n) {
    Uuid u;
    u.bytes[15] = static_cast<uint8_t>(n);
    u.bytes[0] = 0xAB;
    return u;
}

Snippet snippet(int n, std::string trigger, std::string expansion = "x") {
    return {id(n), std::move(trigger), std::move(expansion)};
}

std::vector<std::string> triggers(const SnippetStore& store) {
    std::vector<std::string> out;
    for (const auto& s : store.snippets())
        out.push_back(s.trigger);
    return out;
}

class SnippetFile : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "velmarin-snippets-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        file = dir / "Support" / "snippets.json";
    }
    void TearDown() override { fs::remove_all(dir); }

    void writeFile(const std::string& content) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
    }
    std::string readBack(const fs::path& p) const {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::vector<fs::path> folderContents() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(file.parent_path()))
            out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path dir, file;
};

// 2024-03-05 21:07:00 UTC.
const auto fixedNow = std::chrono::system_clock::time_point(std::chrono::seconds(1709672820));

class FakeClipboard : public SnippetClipboard {
  public:
    explicit FakeClipboard(std::optional<std::string> value) : value_(std::move(value)) {}
    std::optional<std::string> text() const override {
        ++reads;
        return value_;
    }
    mutable int reads = 0;

  private:
    std::optional<std::string> value_;
};

} // namespace

TEST(Uuid, CanonicalTextForm) {
    auto u = Uuid::parse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->toString(), "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
    EXPECT_EQ(Uuid::parse(u->toString()), u);
    for (const char* bad : {"", "0f1e2d3c4b5a69788796a5b4c3d2e1f0", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f",
                            "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fg", "0f1e2d3c-4b5a-6978-8796_a5b4c3d2e1f0",
                            "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f00"})
        EXPECT_EQ(Uuid::parse(bad), std::nullopt) << bad;
    EXPECT_NE(Uuid::random(), Uuid::random());
}

TEST_F(SnippetFile, UndecodableFilesGiveAnEmptyStoreAndLoadingWritesNothing) {
    const std::string contents[] = {
        "",
        R"({"id":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","trigger":"a","expansion":"b"})",
        R"([{"id":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","trigger":"a"}])",
        R"([{"id":"not-a-uuid","trigger":"a","expansion":"b"}])",
        R"([{"id":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","trigger":"a","expansion":7}])",
        "[1,",
        // Nested beyond any list a person keeps: refused whole, though the member is unknown.
        R"([{"id":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","trigger":"a","expansion":"b","extra":)" +
            std::string(20000, '[') + std::string(20000, ']') + "}]",
    };
    for (const auto& content : contents) {
        writeFile(content);
        SnippetStore store(file);
        EXPECT_TRUE(store.snippets().empty()) << content;
        EXPECT_EQ(readBack(file), content);
        EXPECT_EQ(folderContents(), std::vector<fs::path>{"snippets.json"});
    }
    fs::remove(file);
    EXPECT_TRUE(SnippetStore(file).snippets().empty());
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(SnippetFile, ReadsEitherCaseAndAnyMemberOrderKeepingFileOrder) {
    writeFile(
        R"([{"expansion":"second","trigger":"zz","id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","extra":1},)"
        R"({"id":"1F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","trigger":"aa","expansion":"first"}])");
    SnippetStore store(file);
    EXPECT_EQ(triggers(store), (std::vector<std::string>{"zz", "aa"})); // not re-sorted on load
    store.add(snippet(1, "mm"));
    EXPECT_EQ(triggers(store), (std::vector<std::string>{"aa", "mm", "zz"}));
}

TEST_F(SnippetFile, SavesCompactlyIntoANewFolderAndReadsBack) {
    SnippetStore store(file);
    store.add(snippet(1, "sig", "Best,\n{clipboard}"));
    store.add(snippet(2, "addr", "1 Main St"));
    std::string saved = readBack(file);
    EXPECT_EQ(saved.find('\n'), std::string::npos); // the expansion's line feed is escaped; no indentation
    auto doc = nlohmann::json::parse(saved);
    ASSERT_EQ(doc.size(), 2u);
    EXPECT_EQ(doc[0]["trigger"], "addr");
    EXPECT_EQ(doc[0]["id"], id(2).toString());
    EXPECT_EQ(doc[0]["id"].get<std::string>(), "AB000000-0000-0000-0000-000000000002");

    SnippetStore reloaded(file);
    EXPECT_EQ(reloaded.snippets(), store.snippets());
    reloaded.remove(id(2));
    EXPECT_EQ(triggers(SnippetStore(file)), std::vector<std::string>{"sig"});
}

TEST_F(SnippetFile, UnreadableFileIsKeptAsideBeforeTheFirstSave) {
    const std::string precious = R"([{"id":"0F1E2D3C","trigger":"a","expansion":"my only copy"}])";
    writeFile(precious);
    LogCapture log;
    SnippetStore store(file);
    EXPECT_TRUE(store.snippets().empty());
    EXPECT_EQ(readBack(file), precious);

    store.add(snippet(1, "new"));
    auto aside = store.setAsideFile();
    ASSERT_TRUE(aside);
    EXPECT_EQ(aside->parent_path(), file.parent_path());
    EXPECT_EQ(readBack(*aside), precious);
    EXPECT_EQ(triggers(SnippetStore(file)), std::vector<std::string>{"new"});
    EXPECT_FALSE(log.lines().empty());
    for (const auto& line : log.lines())
        EXPECT_EQ(line.find("my only copy"), std::string::npos);

    // Only once: later saves just write.
    store.add(snippet(2, "newer"));
    EXPECT_EQ(folderContents().size(), 2u);
}

// A file only closed to the user (mode 000) is not damaged: the store says it cannot be read and
// leaves it where it is, and a snippet added then is kept in memory, not saved over it or beside it.
// Root opens any file, so the store runs in a child that, as root, enters a user namespace of its
// own: there the file's owner is unknown and only its "other" bits count, like for another user.
TEST_F(SnippetFile, AFileThatCannotBeOpenedIsLeftInPlaceAndNeverSavedOver) {
    const std::string precious = R"([{"id":"0F1E2D3C-0000-0000-0000-000000000001","trigger":"a","expansion":"kept"}])";
    writeFile(precious);
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    // The folder stays writable for the child, so moving the file aside or writing over it could
    // succeed: only the store's own choice keeps the file.
    ASSERT_EQ(::chmod(file.parent_path().c_str(), 0777), 0);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        if (::geteuid() == 0 && ::unshare(CLONE_NEWUSER) != 0) ::_exit(77);
        SnippetStore store(file);
        std::string out = store.snippets().empty() ? "empty\n" : "not empty\n";
        store.add(snippet(1, "new"));
        out += store.lastSaveFailed() ? "save refused\n" : "saved\n";
        out += store.setAsideFile() ? "set aside\n" : "in place\n";
        out += store.loadProblem().value_or("no problem") + "\n";
        out += triggers(store) == std::vector<std::string>{"new"} ? "kept in memory\n" : "lost\n";
        [[maybe_unused]] const ssize_t n = ::write(report[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string told;
    char buffer[512];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) told.append(buffer, static_cast<size_t>(n));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::chmod(file.parent_path().c_str(), 0700);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no user namespaces on this machine";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << told;
    for (const char* line : {"empty\n", "save refused\n", "in place\n", "kept in memory\n", "Permission denied",
                             "it stays as it is", "chmod 600"})
        EXPECT_NE(told.find(line), std::string::npos) << line << "\n" << told;
    EXPECT_EQ(told.find(".corrupt-"), std::string::npos) << told;
    EXPECT_EQ(folderContents(), std::vector<fs::path>{"snippets.json"});
    EXPECT_EQ(readBack(file), precious);
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::none);
}

// A FIFO, a file far larger than any list, or a valid list followed by NUL bytes: the store starts
// at once with an empty list, and the first save keeps what was there aside, as it was.
TEST_F(SnippetFile, SpecialOversizedOrTrailedFilesStartEmptyAndAreKeptAside) {
    const std::string valid = R"([{"id":"0F1E2D3C-0000-0000-0000-000000000001","trigger":"a","expansion":"kept"}])";
    enum class Kind { fifo, sparse, trailingNuls };
    const struct {
        const char* name;
        Kind kind;
    } cases[] = {{"fifo", Kind::fifo}, {"64 MiB sparse", Kind::sparse}, {"NULs after the list", Kind::trailingNuls}};
    for (const auto& c : cases) {
        fs::remove_all(file.parent_path());
        fs::create_directories(file.parent_path());
        off_t size = 0;
        if (c.kind == Kind::fifo) {
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        } else {
            writeFile(valid);
            size = c.kind == Kind::sparse ? off_t{64} << 20 : static_cast<off_t>(valid.size() + 4096);
            ASSERT_EQ(::truncate(file.c_str(), size), 0);
        }
        SnippetStore store(file);
        EXPECT_TRUE(store.snippets().empty()) << c.name;
        store.add(snippet(1, "new"));
        auto aside = store.setAsideFile();
        ASSERT_TRUE(aside) << c.name;
        if (c.kind == Kind::fifo) {
            EXPECT_TRUE(fs::is_fifo(*aside)) << c.name;
        } else {
            EXPECT_EQ(fs::file_size(*aside), static_cast<uintmax_t>(size)) << c.name;
        }
        EXPECT_EQ(triggers(SnippetStore(file)), std::vector<std::string>{"new"}) << c.name;
    }
}

TEST_F(SnippetFile, FailedSaveKeepsTheListInMemory) {
    fs::create_directories(dir);
    std::ofstream(dir / "blocker") << "a file where a folder should be";
    SnippetStore store(dir / "blocker" / "snippets.json");
    store.add(snippet(1, "a"));
    EXPECT_EQ(triggers(store), std::vector<std::string>{"a"});
    EXPECT_EQ(readBack(dir / "blocker"), "a file where a folder should be");
}

TEST(SnippetStore, AddReplacesByIdAndSortsStably) {
    SnippetStore store(std::nullopt);
    store.add(snippet(1, "b"));
    store.add(snippet(2, "a"));
    store.add(snippet(3, "B"));
    store.add(snippet(4, "a", "later"));
    EXPECT_EQ(triggers(store), (std::vector<std::string>{"B", "a", "a", "b"})); // capitals first
    EXPECT_EQ(store.snippets()[2].id, id(4));

    store.add(snippet(1, "c", "replaced"));
    EXPECT_EQ(store.snippets().size(), 4u);
    EXPECT_EQ(store.snippets().back(), snippet(1, "c", "replaced"));

    // Equal triggers: the earlier one in the list answers.
    EXPECT_EQ(store.match("a")->id, id(2));
    EXPECT_EQ(store.match("A"), std::nullopt);
    EXPECT_EQ(store.match(""), std::nullopt);

    store.remove(id(2));
    EXPECT_EQ(store.match("a")->id, id(4));
    store.remove(id(99));
    EXPECT_EQ(store.snippets().size(), 3u);
}

TEST(SnippetStore, MatchUsesCanonicalEquivalence) {
    SnippetStore store(std::nullopt);
    store.add(snippet(1, "caf\u00e9"));
    EXPECT_EQ(store.match("cafe\u0301")->id, id(1));
    EXPECT_EQ(store.match("cafe"), std::nullopt);
}

TEST(SnippetStore, LastToken) {
    struct Case {
        const char* text;
        const char* token;
    };
    const Case cases[] = {
        {"hello world", "world"}, {"hello ", ""},        {"hello\t", ""},       {"hello\n", ""}, {"", ""},
        {"single", "single"},     {"a\u00a0sig", "sig"}, {"line\r\nsig", "sig"},
        {"x \u0301sig", "sig"},   {"a\u3000\U0001F600x", "\U0001F600x"}};
    for (const auto& c : cases)
        EXPECT_EQ(SnippetStore::lastToken(c.text), c.token) << c.text;
}

TEST(SnippetStore, RenderFillsPlaceholdersFromOneMoment) {
    EXPECT_EQ(SnippetStore::render("{date} {time}", std::nullopt, fixedNow, "de_DE", "UTC"),
              "05.03.2024 21:07");
    EXPECT_EQ(SnippetStore::render("{date}", std::nullopt, fixedNow, "en_US", "UTC"), "Mar 5, 2024");
    EXPECT_EQ(SnippetStore::render("{time}", std::nullopt, fixedNow, "de_DE", "Asia/Tokyo"), "06:07");
    EXPECT_EQ(SnippetStore::render("a{clipboard}b{clipboard}", std::nullopt, fixedNow, "de_DE", "UTC"), "ab");
    EXPECT_EQ(SnippetStore::render("[{clipboard}]", std::string("{date}"), fixedNow, "de_DE", "UTC"),
              "[{date}]");
    EXPECT_EQ(SnippetStore::render("{Date} {clip}", std::string("x"), fixedNow, "de_DE", "UTC"),
              "{Date} {clip}");
}

TEST(SnippetStore, ClipboardIsAskedOnlyWhenNeeded) {
    FakeClipboard clipboard(std::string("pasted"));
    EXPECT_EQ(SnippetStore::render("no placeholder", clipboard, fixedNow), "no placeholder");
    EXPECT_EQ(clipboard.reads, 0);
    EXPECT_EQ(SnippetStore::render("<{clipboard}>", clipboard, fixedNow), "<pasted>");
    EXPECT_EQ(clipboard.reads, 1);
    FakeClipboard empty(std::nullopt);
    EXPECT_EQ(SnippetStore::render("<{clipboard}>", empty, fixedNow), "<>");
}

TEST_F(SnippetFile, ConcurrentAddsLoseNothing) {
    SnippetStore store(file);
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&store, t] {
            for (int i = 0; i < 25; ++i)
                store.add(snippet(t * 25 + i, "t" + std::to_string(t * 25 + i)));
        });
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(store.snippets().size(), 100u);
    // The file holds one complete list (the last writer's copy may predate the last add only if
    // saves overlap, so a fresh save settles it).
    store.remove(id(200));
    EXPECT_EQ(SnippetStore(file).snippets().size(), 100u);
}

TEST(SnippetStore, InMemoryStoreWritesNothing) {
    SnippetStore store(std::nullopt);
    store.add(snippet(1, "a"));
    store.remove(id(1));
    EXPECT_TRUE(store.snippets().empty());
    EXPECT_EQ(store.fileURL(), std::nullopt);
}
