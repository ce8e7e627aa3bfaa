#include "Support/CorvelPaths.hpp"
#include "Support/Errors.hpp"
#include "TestSupport.hpp"

using namespace corvel;
using namespace corvel::testing;

TEST(CorvelPaths, OnlyALegacyFolderIsMovedWithItsContentsOnce) {
    TempDir home;
    std::filesystem::create_directories(home / "Corvel" / "models");
    writeText(home / "Corvel" / "snippets.json", "[]");

    EXPECT_EQ(CorvelPaths::resolveSupportDirectory(home.path()), home / "Velmarin");
    EXPECT_EQ(entries(home.path()), std::vector<std::string>{"Velmarin"});
    EXPECT_EQ(readText(home / "Velmarin" / "snippets.json"), "[]");
    EXPECT_TRUE(std::filesystem::is_directory(home / "Velmarin" / "models"));

    // A legacy folder that shows up again is left where it is.
    std::filesystem::create_directories(home / "Corvel");
    writeText(home / "Corvel" / "snippets.json", "[\"newer\"]");
    CorvelPaths::resolveSupportDirectory(home.path());
    EXPECT_EQ(readText(home / "Velmarin" / "snippets.json"), "[]");
    EXPECT_EQ(readText(home / "Corvel" / "snippets.json"), "[\"newer\"]");
}

TEST(CorvelPaths, BothOrNeitherFolderMeansNothingHappens) {
    TempDir both;
    std::filesystem::create_directories(both / "Corvel");
    std::filesystem::create_directories(both / "Velmarin"); // empty: a plain rename would replace it
    writeText(both / "Corvel" / "a", "legacy");
    EXPECT_FALSE(CorvelPaths::adoptLegacyDirectory(both / "Corvel", both / "Velmarin"));
    EXPECT_EQ(entries(both.path()), (std::vector<std::string>{"Corvel", "Velmarin"}));
    EXPECT_TRUE(std::filesystem::is_empty(both / "Velmarin"));

    TempDir neither;
    EXPECT_EQ(CorvelPaths::resolveSupportDirectory(neither.path()), neither / "Velmarin");
    EXPECT_TRUE(std::filesystem::is_empty(neither.path())) << "reading a path creates nothing";
}

TEST(CorvelPaths, MembersLiveInTheSupportFolderWhichWritersCreatePrivate) {
    TempDir dir;
    ScopedUmask umask(0);
    CorvelPaths::overrideSupportDirectory(dir / "data" / "Velmarin");
    const auto support = dir / "data" / "Velmarin";
    EXPECT_EQ(CorvelPaths::supportDirectory(), support);
    EXPECT_EQ(CorvelPaths::modelsDirectory(), support / "models");
    EXPECT_EQ(CorvelPaths::personalizationFile(), support / "personalization.json");
    EXPECT_EQ(CorvelPaths::snippetsFile(), support / "snippets.json");
    EXPECT_EQ(CorvelPaths::debugLogFile(), support / "velmarin.log");
    EXPECT_EQ(CorvelPaths::surroundingContextSpikeFile(), support / "surrounding-context-spike.log");
    EXPECT_FALSE(std::filesystem::exists(support));
    EXPECT_EQ(CorvelPaths::ensureSupportDirectory(), support);
    EXPECT_EQ(modeOf(support), 0700u);
    CorvelPaths::overrideSupportDirectory(std::nullopt);

    // The normal folder follows XDG_DATA_HOME (a temporary home in tests).
    EXPECT_EQ(CorvelPaths::supportDirectory(),
              std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "Velmarin");
}

TEST(CorvelPaths, EnsureReportsAFolderThatCannotBeMade) {
    TempDir dir;
    writeText(dir / "file", "");
    CorvelPaths::overrideSupportDirectory(dir / "file" / "Velmarin");
    EXPECT_THROW(CorvelPaths::ensureSupportDirectory(), FileError);
    CorvelPaths::overrideSupportDirectory(std::nullopt);
}

// At start the settings folder and the support folder are made when missing, private; one that
// cannot be made stops the start with what to do (a file stands where the data home should be).
TEST(CorvelPaths, TheFoldersThatKeepEverythingAreMadeAtStartOrTheStartIsRefused) {
    TempDir dir;
    ScopedUmask umask(0);
    const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
    const std::string keptConfig = oldConfig ? oldConfig : "";
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    CorvelPaths::overrideSupportDirectory(dir / "data" / "Velmarin");
    CorvelPaths::ensureOwnFoldersWritable();
    for (const auto& folder : {dir / "config" / "Velmarin", dir / "data" / "Velmarin"}) {
        EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
        EXPECT_EQ(modeOf(folder), 0700u) << folder;
    }
    writeText(dir / "file", "");
    CorvelPaths::overrideSupportDirectory(dir / "file" / "Velmarin");
    try {
        CorvelPaths::ensureOwnFoldersWritable();
        ADD_FAILURE() << "no error";
    } catch (const FileError& e) {
        const std::string told = e.what();
        EXPECT_NE(told.find((dir / "file").string()), std::string::npos) << told;
        EXPECT_NE(told.find("nothing could be saved"), std::string::npos) << told;
        EXPECT_NE(told.find("XDG_DATA_HOME"), std::string::npos) << told;
    }
    CorvelPaths::overrideSupportDirectory(std::nullopt);
    if (oldConfig)
        ::setenv("XDG_CONFIG_HOME", keptConfig.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}

// At start the settings folder, the support folder and the models folder that exist are made
// private, however they were made; the first one owned by someone else stops the start.
TEST(CorvelPaths, OwnFoldersAreMadePrivateAtStart) {
    TempDir dir;
    ScopedUmask umask(0);
    const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
    const std::string keptConfig = oldConfig ? oldConfig : "";
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    CorvelPaths::overrideSupportDirectory(dir / "data" / "Velmarin");
    const std::vector<std::filesystem::path> folders = {dir / "config" / "Velmarin", dir / "data" / "Velmarin",
                                                        dir / "data" / "Velmarin" / "models"};
    EXPECT_EQ(CorvelPaths::ownFolders(), folders);
    for (const auto& folder : folders) {
        std::filesystem::create_directories(folder);
        ::chmod(folder.c_str(), 0755);
    }
    CorvelPaths::makeOwnFoldersPrivate();
    for (const auto& folder : folders) EXPECT_EQ(modeOf(folder), 0700u) << folder;

    if (::chown(folders[2].c_str(), 65534, 65534) == 0) {
        EXPECT_THROW(CorvelPaths::makeOwnFoldersPrivate(), FileError);
    }
    CorvelPaths::overrideSupportDirectory(std::nullopt);
    if (oldConfig)
        ::setenv("XDG_CONFIG_HOME", keptConfig.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}
