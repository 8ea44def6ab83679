/*
 * Checks saving and the password salt in homes set up from nothing. The first test starts without
 * a data folder and expects saving to create it; the others write Application.prefs before they
 * ask InfoUtil for the salt. They go through the process-wide InfoUtil::instance(), so the
 * temporary home has to exist before its first use.
 */
#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Core/Settings/SharingConfiguration.h"
#include "Server/Foundation/PasswordHash.h"
#include "tests/Server/Core/Settings/TemporaryHome.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using Ombrik::Talveen::Core::InfoUtil;
using Ombrik::Talveen::Model::SharingConfiguration;

namespace {

// A machine where the data folder does not exist yet.
TEST(FreshDataFolderTest, SettingsAreSavedWithoutAnExistingDataFolder)
{
    SettingsTests::TemporaryHome home;
    ASSERT_FALSE(std::filesystem::exists(home.dataFolder()));
    SharingConfiguration configuration;
    configuration.multiUserMode = true;
    configuration.save();
    EXPECT_TRUE(std::filesystem::exists(home.dataFolder() + "Sharing.prefs"));
    SharingConfiguration loaded;
    loaded.load();
    EXPECT_TRUE(loaded.multiUserMode);

    // Flipping the current value makes sure that there is a change, since setting the value
    // already in effect writes nothing.
    InfoUtil::instance().setPortMappingEnabled(!InfoUtil::instance().isPortMappingEnabled());
    EXPECT_TRUE(std::filesystem::exists(home.dataFolder() + "Application.prefs"));
}

TEST(PasswordHashSaltTest, DefaultWithoutTheSettingAndNeverStored)
{
    SettingsTests::TemporaryHome home;
    std::filesystem::create_directories(home.dataFolder());
    std::ofstream(home.dataFolder() + "Application.prefs") << "\"ServerId\": \"x\"";
    EXPECT_EQ(Ombrik::Foundation::defaultPasswordSalt(), InfoUtil::instance().passwordHashSalt());
    // Forces a save after the salt was read. Without it the file would still be the text written
    // above, and the missing name would prove nothing about the default being left out.
    InfoUtil::instance().setPortMappingEnabled(!InfoUtil::instance().isPortMappingEnabled());
    std::ifstream stored(home.dataFolder() + "Application.prefs");
    const std::string text((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
    EXPECT_EQ(std::string::npos, text.find("PasswordHashSalt")) << text;
}

TEST(PasswordHashSaltTest, TheSettingWins)
{
    SettingsTests::TemporaryHome home;
    std::filesystem::create_directories(home.dataFolder());
    std::ofstream(home.dataFolder() + "Application.prefs") << "\"PasswordHashSalt\": \"my own salt\"";
    EXPECT_EQ("my own salt", InfoUtil::instance().passwordHashSalt().str());
}

} // namespace
