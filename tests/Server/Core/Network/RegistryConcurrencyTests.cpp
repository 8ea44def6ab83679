/*
 * Lets four threads read from the AuthenticationManager and ShareManager singletons while the main
 * thread applies one sharing configuration 200 more times. The readers assert nothing; a crash, a
 * hang or a sanitizer report is how they would fail. They are joined before the final state is
 * checked.
 */
#include "Server/Core/Network/AuthenticationManager.h"
#include "Server/Core/Network/ShareManager.h"
#include "Server/Core/Settings/SharingConfiguration.h"
#include "tests/Server/Core/Settings/TemporaryHome.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::String;
using Ombrik::Talveen::Model::AuthenticationManager;
using Ombrik::Talveen::Model::Share;
using Ombrik::Talveen::Model::ShareManager;
using Ombrik::Talveen::Model::SharingConfiguration;

namespace {

// Readers on several threads while the configuration is applied again and again, as
// logins and browsing meet a reload.
TEST(RegistryConcurrencyTest, ReadersMeetRepeatedApplies)
{
    SettingsTests::TemporaryHome home;
    std::filesystem::create_directories(home.dataFolder());
    SharingConfiguration configuration;
    configuration.sharedFolders->push_back(SharingConfiguration::SharedFolder());
    configuration.sharedFolders->back().displayName = "Movies";
    configuration.apply();
    // Taken after the first apply and before the threads start, so the readers share a string that
    // the test no longer changes.
    String folderId = configuration.sharedFolders->back().id;

    std::atomic<bool> stop(false);
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
    {
        readers.emplace_back([&] {
            while (!stop.load())
            {
                String userId;
                AuthenticationManager::instance().authenticate("", "", userId);
                auto shares = ShareManager::instance().shares();
                // Walks the list obtained above, while an apply may be clearing and refilling the
                // registry at the same moment.
                for (const AutoPtr<Share>& share : *shares)
                    share->isAccessibleBy("master");
                ShareManager::instance().findShare(folderId);
                ShareManager::instance().sharesWithSameDisplayName(folderId);
            }
        });
    }
    for (int i = 0; i < 200; ++i)
        configuration.apply();
    stop = true;
    for (std::thread& reader : readers)
        reader.join();

    // The one folder and the share for converted files: 201 applies replace the shares and don't
    // pile them up.
    EXPECT_EQ(ShareManager::instance().shares()->size(), 2u);
    String userId;
    EXPECT_TRUE(AuthenticationManager::instance().authenticate("", "", userId));
    EXPECT_EQ(userId.str(), "master");
}

} // namespace
