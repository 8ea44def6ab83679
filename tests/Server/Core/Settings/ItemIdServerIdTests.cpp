#include "TemporaryHome.h"

#include "Server/Core/Model/ItemId.h"
#include "Server/Core/Settings/InfoUtil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using Ombrik::Talveen::Core::InfoUtil;
using Ombrik::Talveen::Model::ItemId;
using Ombrik::Talveen::Model::Value;

// Loaders start their ids from a loader id: the id carries this server's public id, so the
// same share and path on another server is another item.
TEST(ItemIdServerIdTest, AnIdFromALoaderIdCarriesThePublicServerId)
{
    SettingsTests::TemporaryHome home;
    std::filesystem::create_directories(home.dataFolder());
    std::ofstream(home.dataFolder() + "Application.prefs") << "\"ServerId\" : \"3f1c2a9e-0000-4000-8000-00000000abcd\"\n";

    ItemId id("FileSystemLoader");
    EXPECT_EQ("FileSystemLoader", id.getLoaderId());
    EXPECT_EQ(InfoUtil::instance().publicServerId(), id.getServerId());
    EXPECT_EQ(40u, id.getServerId().str().size());
    EXPECT_TRUE(id.getPropertyMap().isEmpty());

    id.setProperty("Share", Value("share"));
    id.setProperty("RelativePath", Value("a.mkv"));
    ItemId elsewhere("FileSystemLoader", "another server");
    elsewhere.setProperties(id.getPropertyMap());
    EXPECT_NE(id, elsewhere);
    EXPECT_EQ(id, ItemId::deserialize(id.serialize()));
}
