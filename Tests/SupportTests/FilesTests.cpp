#include "Support/Errors.hpp"
#include "Support/Files.hpp"
#include "Support/Json.hpp"
#include "TestSupport.hpp"

#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <regex>
#include <sys/resource.h>

using namespace corvel;
using namespace corvel::testing;

TEST(AtomicWrite, ReplacesContentsWithTheRequestedModeAndLeavesNoTemporary) {
    TempDir dir;
    ScopedUmask umask(077);
    auto file = dir / "store.json";
    atomicWrite(file, "first");
    EXPECT_EQ(readText(file), "first");
    EXPECT_EQ(modeOf(file), 0600u);

    atomicWrite(file, std::string("sec\0ond", 7), 0644);
    EXPECT_EQ(readText(file), std::string("sec\0ond", 7));
    EXPECT_EQ(modeOf(file), 0644u) << "the mode is the caller's, not narrowed by the umask";
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"store.json"});
}

// A write that stops part-way (the file-size limit turns later writes into EFBIG) must leave
// the old file exactly as it was and remove the temporary file.
TEST(AtomicWrite, FailurePartWayKeepsTheOldFile) {
    TempDir dir;
    auto file = dir / "store.json";
    writeText(file, "old contents");

    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::optional<FileError> error;
    try {
        atomicWrite(file, std::string(100000, 'x'));
    } catch (const FileError& e) {
        error = e;
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), std::errc::file_too_large);
    EXPECT_NE(std::string(error->what()).find(file.string()), std::string::npos) << error->what();
    EXPECT_EQ(readText(file), "old contents");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"store.json"});
}

TEST(AtomicWrite, FailedRenameRemovesTheTemporary) {
    TempDir dir;
    auto target = dir / "taken";
    std::filesystem::create_directory(target);
    writeText(target / "inside", "keep");
    EXPECT_THROW(atomicWrite(target, "x"), FileError);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"taken"});
    EXPECT_EQ(readText(target / "inside"), "keep");
}

TEST(AtomicWrite, MissingFolderIsAFileError) {
    TempDir dir;
    try {
        atomicWrite(dir / "no" / "file", "x");
        FAIL() << "expected a FileError";
    } catch (const FileError& e) {
        EXPECT_TRUE(e.isNotFound());
    }
}

TEST(ReadFile, ReportsMissingAndDirectoriesAsFileErrors) {
    TempDir dir;
    try {
        readFile(dir / "absent");
        FAIL() << "expected a FileError";
    } catch (const FileError& e) {
        EXPECT_TRUE(e.isNotFound());
        EXPECT_EQ(e.path(), dir / "absent");
    }
    EXPECT_THROW(readFile(dir.path()), FileError);
    std::string big(200000, 'q');
    big[123456] = '\0';
    writeText(dir / "big", big);
    EXPECT_EQ(readFile(dir / "big"), big);
}

TEST(MoveAside, KeepsTheBytesUnderATimestampedNameAndNeverReplaces) {
    TempDir dir;
    auto file = dir / "defaults.json";
    writeText(file, "{broken");
    auto first = moveAside(file);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(first.parent_path(), dir.path());
    EXPECT_TRUE(std::regex_match(first.filename().string(),
                                 std::regex(R"(defaults\.json\.corrupt-\d{8}T\d{6}Z(-\d+)?)")))
        << first;
    EXPECT_EQ(readText(first), "{broken");

    writeText(file, "{broken again");
    auto second = moveAside(file);
    EXPECT_NE(first, second);
    EXPECT_EQ(readText(first), "{broken");
    EXPECT_EQ(readText(second), "{broken again");
    EXPECT_THROW(moveAside(dir / "absent"), FileError);
}

TEST(CreateDirectories, CreatesPrivateFoldersWhateverTheUmask) {
    TempDir dir;
    ScopedUmask umask(0);
    createDirectories(dir / "a" / "b" / "c", 0700);
    EXPECT_EQ(modeOf(dir / "a"), 0700u);
    EXPECT_EQ(modeOf(dir / "a" / "b" / "c"), 0700u);
    createDirectories(dir / "a" / "b" / "c", 0700); // existing: fine
    writeText(dir / "file", "");
    EXPECT_THROW(createDirectories(dir / "file" / "sub"), FileError);
}

TEST(JsonFiles, ReadErrorsTellMissingFromMalformed) {
    TempDir dir;
    try {
        jsonutil::readFile(dir / "absent.json");
        FAIL();
    } catch (const FileFormatError&) {
        FAIL() << "a missing file is not a format error";
    } catch (const FileError& e) {
        EXPECT_TRUE(e.isNotFound());
    }
    writeText(dir / "bad.json", "{\"a\": [1, 2,, ]}");
    try {
        jsonutil::readFile(dir / "bad.json");
        FAIL();
    } catch (const FileFormatError& e) {
        EXPECT_NE(std::string(e.what()).find("bad.json"), std::string::npos) << e.what();
    }
    jsonutil::writeFile(dir / "ok.json", jsonutil::Json{{"k", "v"}});
    EXPECT_EQ(jsonutil::readFile(dir / "ok.json"), (jsonutil::Json{{"k", "v"}}));
    EXPECT_EQ(modeOf(dir / "ok.json"), 0600u);
}

TEST(JsonFiles, TypedGettersAnswerNothingForTheWrongType) {
    auto doc = jsonutil::Json::parse(R"({"b": true, "i": 3, "f": 2.5, "fi": 3.0, "s": "x",
        "huge": 18446744073709551615, "neg": -4, "strings": ["a", "b"], "mixed": ["a", 1],
        "obj": {"n": 1}, "null": null})");
    EXPECT_EQ(jsonutil::getBool(doc, "b"), true);
    EXPECT_EQ(jsonutil::getBool(doc, "i"), std::nullopt);
    EXPECT_EQ(jsonutil::getBool(doc, "null"), std::nullopt);
    EXPECT_EQ(jsonutil::getInt(doc, "i"), 3);
    EXPECT_EQ(jsonutil::getInt(doc, "neg"), -4);
    EXPECT_EQ(jsonutil::getInt(doc, "fi"), 3);
    EXPECT_EQ(jsonutil::getInt(doc, "f"), std::nullopt);
    EXPECT_EQ(jsonutil::getInt(doc, "huge"), std::nullopt);
    EXPECT_EQ(jsonutil::getInt(doc, "b"), std::nullopt);
    EXPECT_EQ(jsonutil::getInt(doc, "s"), std::nullopt);
    EXPECT_EQ(jsonutil::getDouble(doc, "i"), 3.0);
    EXPECT_EQ(jsonutil::getDouble(doc, "s"), std::nullopt);
    EXPECT_EQ(jsonutil::getString(doc, "s"), "x");
    EXPECT_EQ(jsonutil::getString(doc, "i"), std::nullopt);
    EXPECT_EQ(jsonutil::getStringArray(doc, "strings"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(jsonutil::getStringArray(doc, "mixed"), std::nullopt);
    EXPECT_NE(jsonutil::getObject(doc, "obj"), nullptr);
    EXPECT_EQ(jsonutil::getObject(doc, "strings"), nullptr);
    EXPECT_EQ(jsonutil::getArray(doc, "obj"), nullptr);
    EXPECT_EQ(jsonutil::getInt(doc, "absent"), std::nullopt);
    EXPECT_EQ(jsonutil::getInt(jsonutil::Json::array({1}), "0"), std::nullopt) << "not an object";
}

// Whatever is at the path, a read ends at once: a FIFO without a writer, a device, a socket or a
// folder is refused unread, with a message that names the path and what is there.
TEST(ReadFile, RefusesWhatIsNotARegularFileWithoutWaiting) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/null", dir / "device");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (dir / "socket").string();
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::filesystem::create_directory(dir / "folder");

    const struct {
        const char* name;
        const char* kind;
    } cases[] = {{"device", "character device"}, {"socket", "socket"}, {"folder", "folder"}, {"fifo", "FIFO"}};
    for (const auto& c : cases) {
        try {
            readFile(dir / c.name);
            ADD_FAILURE() << c.name << " was read";
        } catch (const FileError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find((dir / c.name).string()), std::string::npos) << what;
            EXPECT_NE(what.find(c.kind), std::string::npos) << what;
            EXPECT_TRUE(e.isRefused()) << what;
        }
        // The same for one opened to be read in place.
        EXPECT_THROW(ReadableFile::open(dir / c.name), FileError) << c.name;
    }
    ::close(sock);

    // A link is followed unless the caller takes none.
    writeText(dir / "plain", "text");
    std::filesystem::create_symlink(dir / "plain", dir / "link");
    EXPECT_EQ(readFile(dir / "link"), "text");
    try {
        readFile(dir / "link", defaultReadLimitBytes, Links::refuse);
        ADD_FAILURE() << "a link was followed";
    } catch (const FileError& e) {
        EXPECT_TRUE(e.isRefused()) << e.what();
        EXPECT_NE(std::string(e.what()).find("symbolic link"), std::string::npos) << e.what();
    }
}

// A file larger than the reader's limit is refused from its size, before a byte is read: a sparse
// file of 128 MiB costs nothing to make and would cost its size in memory to read.
TEST(ReadFile, RefusesAFileLargerThanTheLimitBeforeReadingIt) {
    TempDir dir;
    const auto sparse = dir / "sparse";
    writeText(sparse, "{}");
    ASSERT_EQ(::truncate(sparse.c_str(), 128 << 20), 0);
    try {
        readFile(sparse);
        ADD_FAILURE() << "a 128 MiB file was read under the default limit";
    } catch (const FileError& e) {
        EXPECT_TRUE(e.isTooLarge()) << e.what();
        EXPECT_NE(std::string(e.what()).find(sparse.string()), std::string::npos) << e.what();
    }
    writeText(dir / "ten", "0123456789");
    EXPECT_EQ(readFile(dir / "ten", 10), "0123456789");
    EXPECT_THROW(readFile(dir / "ten", 9), FileError);
}

// The JSON parser stops at a NUL byte; a text with anything after its value, NUL bytes included,
// is not JSON and must not be taken for the value before it.
TEST(JsonFiles, BytesAfterTheValueAreRefused) {
    const std::string refused[] = {
        std::string("{}\0", 3),
        std::string("{\"a\": 1}") + std::string(4096, '\0'),
        std::string("[1, 2]\0[3]", 10),
        "{} x",
        "{} {}",
    };
    for (const auto& text : refused) {
        EXPECT_EQ(jsonutil::parseOrNothing(text), std::nullopt) << text.size();
        EXPECT_THROW(jsonutil::parse(text, "t.json"), FileFormatError) << text.size();
    }
    EXPECT_EQ(jsonutil::parse("{\"a\": \"\\u0000\"} \n\t", "t.json")["a"], std::string(1, '\0'));
}

// The program's own folders become private when they are the user's, whatever made them; one
// that belongs to someone else, or a file in a folder's place, is refused and left alone.
TEST(OwnFolders, AreMadePrivateOrRefusedWhenSomeoneElseOwnsThem) {
    TempDir dir;
    ScopedUmask umask(0);
    std::filesystem::create_directory(dir / "open");
    ::chmod((dir / "open").c_str(), 0755);
    makeOwnFolderPrivate(dir / "open");
    EXPECT_EQ(modeOf(dir / "open"), 0700u);

    makeOwnFolderPrivate(dir / "missing");
    EXPECT_FALSE(std::filesystem::exists(dir / "missing")) << "a missing folder is created only when needed";

    // A file in the folder's place, or in the place of a folder above it: the error names the file.
    writeText(dir / "file", "");
    for (const auto& folder : {dir / "file", dir / "file" / "Velmarin", dir / "file" / "a" / "Velmarin"}) {
        try {
            makeOwnFolderPrivate(folder);
            ADD_FAILURE() << folder << ": no error";
        } catch (const FileError& e) {
            const std::string told = e.what();
            EXPECT_EQ(told.rfind("\u201C" + (dir / "file").string() + "\u201D is not a folder", 0), 0u) << told;
            if (folder != dir / "file") {
                EXPECT_NE(told.find(folder.string()), std::string::npos) << told;
            }
            EXPECT_EQ(e.path(), dir / "file") << told;
        }
    }

    std::filesystem::create_directory(dir / "theirs");
    ::chmod((dir / "theirs").c_str(), 0755);
    if (::chown((dir / "theirs").c_str(), 65534, 65534) != 0) GTEST_SKIP() << "needs the right to give a folder away";
    try {
        makeOwnFolderPrivate(dir / "theirs");
        ADD_FAILURE() << "another user's folder was taken";
    } catch (const FileError& e) {
        EXPECT_NE(std::string(e.what()).find("belongs to another user"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find((dir / "theirs").string()), std::string::npos) << e.what();
    }
    EXPECT_EQ(modeOf(dir / "theirs"), 0755u);
}
