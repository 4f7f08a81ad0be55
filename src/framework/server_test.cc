/*
 * Tests Server through a Harness whose transport function records the ServeConfig it is handed
 * instead of serving, and whose logger is a RecordingLogger the server owns. The cases check the
 * handshake and per-kind plug-in objects given to the transport, and the offered list read back
 * through the PluginLister object. They also check the log level taken from the configuration, and
 * how bound flags are parsed, skipped or rejected.
 */
#include "src/framework/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/build_settings.h"
#include "src/log/recording_logger.h"
#include "src/framework/kind_plugins.h"
#include "src/framework/test_support.h"

namespace calvane::framework {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

HandlerInitializer anyHandler() {
  return [](FieldLogger&) -> Result<std::unique_ptr<Handler>> { return std::make_unique<test::NotAnAction>(); };
}

// A server whose transport only records what it was handed.
struct Harness {
  // The raw pointer is taken before ownership moves into the server, which keeps the logger alive
  // for as long as the harness uses it.
  Harness() {
    auto recording = std::make_unique<RecordingLogger>();
    log = recording.get();
    // The transport lambda captures this, so a Harness must stay at one address while its server
    // lives.
    server = NewServer({[this](const transport::ServeConfig& c) {
                          ++served;
                          config = c;
                        },
                        std::move(recording)});
  }

  std::vector<PluginIdentifier> offered() {
    // at() throws if the PluginLister entry is missing, and the cast assumes that entry is a
    // PluginListerPlugin.
    auto* lister = dynamic_cast<PluginListerPlugin*>(config.Plugins.at("PluginLister"));
    Result<std::vector<PluginIdentifier>> list = lister->PluginLister().ListPlugins();
    // A failed listing reads as empty, so a test expecting entries still fails.
    return list ? *list : std::vector<PluginIdentifier>{};
  }

  RecordingLogger* log = nullptr;
  std::unique_ptr<Server> server;
  int served = 0;
  transport::ServeConfig config;
};

TEST(ServerTest, ServeHandsTheTransportEveryKindAndTheHandshake) {
  Harness h;
  h.server->Serve({"calvane-plugin"});
  ASSERT_EQ(h.served, 1);
  EXPECT_EQ(h.config.Handshake.ProtocolVersion, 2u);
  EXPECT_EQ(h.config.Handshake.MagicCookieKey, "ORMUND_PLUGIN");
  EXPECT_EQ(h.config.Handshake.MagicCookieValue, kHostCookie);

  std::vector<std::string> kinds;
  for (const auto& [kind, plugin] : h.config.Plugins) {
    kinds.push_back(kind);
    EXPECT_NE(plugin, nullptr) << kind;
  }
  // The kinds come out in alphabetical order, the order in which the Plugins entries are iterated.
  EXPECT_THAT(
      kinds, ElementsAre("BackupItemAction", "BackupItemActionV2", "DeleteItemAction", "ItemBlockAction", "ObjectStore",
                         "PluginLister", "RestoreItemAction", "RestoreItemActionV2", "VolumeSnapshotter"));
  const auto& p = h.config.Plugins;
  EXPECT_NE(dynamic_cast<BackupItemActionPlugin*>(p.at("BackupItemAction")), nullptr);
  EXPECT_NE(dynamic_cast<BackupItemActionV2Plugin*>(p.at("BackupItemActionV2")), nullptr);
  EXPECT_NE(dynamic_cast<VolumeSnapshotterPlugin*>(p.at("VolumeSnapshotter")), nullptr);
  EXPECT_NE(dynamic_cast<ObjectStorePlugin*>(p.at("ObjectStore")), nullptr);
  EXPECT_NE(dynamic_cast<RestoreItemActionPlugin*>(p.at("RestoreItemAction")), nullptr);
  EXPECT_NE(dynamic_cast<RestoreItemActionV2Plugin*>(p.at("RestoreItemActionV2")), nullptr);
  EXPECT_NE(dynamic_cast<DeleteItemActionPlugin*>(p.at("DeleteItemAction")), nullptr);
  EXPECT_NE(dynamic_cast<ItemBlockActionPlugin*>(p.at("ItemBlockAction")), nullptr);
  // Every kind has a plug-in object, but with nothing registered the offered list is empty.
  EXPECT_THAT(h.offered(), IsEmpty());
}

TEST(ServerTest, OfferedPluginsFollowTheKindOrderThenTheNames) {
  Harness h;
  // The registration order differs from the expected offered order, and the chain keeps going past
  // the rejected "Bad_Name/x".
  h.server->RegisterRestoreItemAction("ormund.io/calvane-restorer", anyHandler())
      .RegisterItemBlockActions({{"ormund.io/z", anyHandler()}, {"ormund.io/y", anyHandler()}})
      .RegisterBackupItemAction("ormund.io/calvane-backupper", anyHandler())
      .RegisterObjectStore("Bad_Name/x", anyHandler())
      .RegisterVolumeSnapshotter("ormund.io/snap", anyHandler())
      .RegisterBackupItemActionV2("ormund.io/v2", anyHandler());
  // With no flags bound, "--ignored" has no effect, and args[0] becomes every entry's command.
  h.server->Serve({"/usr/lib/plugins/calvane", "--ignored"});

  const std::string cmd = "/usr/lib/plugins/calvane";
  // Entries are grouped by kind order, then sorted by name within a kind, so "y" comes before "z".
  EXPECT_THAT(h.offered(),
              ElementsAre(PluginIdentifier{cmd, PluginKind::kBackupItemAction, "ormund.io/calvane-backupper"},
                          PluginIdentifier{cmd, PluginKind::kBackupItemActionV2, "ormund.io/v2"},
                          PluginIdentifier{cmd, PluginKind::kVolumeSnapshotter, "ormund.io/snap"},
                          PluginIdentifier{cmd, PluginKind::kRestoreItemAction, "ormund.io/calvane-restorer"},
                          PluginIdentifier{cmd, PluginKind::kItemBlockAction, "ormund.io/y"},
                          PluginIdentifier{cmd, PluginKind::kItemBlockAction, "ormund.io/z"}));
  // The rejected name was logged, and the chain went on.
  ASSERT_EQ(h.log->Lines().size(), 1u);
  EXPECT_EQ(h.log->Lines()[0].level, Level::kError);
  EXPECT_THAT(h.log->Lines()[0].message, ::testing::StartsWith("invalid plugin name \"Bad_Name/x\": first part"));
}

TEST(ServerTest, LogLevelComesFromTheConfiguration) {
  Harness info;
  // With the default configuration the level is info, and nothing is logged.
  info.server->Serve({"p"});
  EXPECT_EQ(info.log->GetLevel(), Level::kInfo);
  EXPECT_TRUE(info.log->Lines().empty());

  Harness debug;
  // Set returns true for a recognised level name.
  ASSERT_TRUE(debug.server->GetConfig().LogLevel.Set("debug"));
  debug.server->Serve({"p"});
  EXPECT_EQ(debug.log->GetLevel(), Level::kDebug);
  // Serve announces the level change, which is visible only because the new level is debug.
  EXPECT_TRUE(debug.log->Has(Level::kDebug, "Setting log level to DEBUG"));
}

TEST(ServerTest, BoundFlags) {
  Harness h;
  FlagSet flags;
  h.server->BindFlags(flags);
  ASSERT_NE(flags.Lookup("log-level"), nullptr);
  EXPECT_EQ(flags.Lookup("log-level")->usage,
            "The level at which to log. Valid values are trace, debug, info, warning, error, fatal, panic.");
  ASSERT_NE(flags.Lookup("log-format"), nullptr);
  EXPECT_EQ(flags.Lookup("log-format")->usage, "The format for log output. Valid values are text, json.");

  // Unknown flags are skipped; as the remaining args show, the word after "--unknown" goes with
  // it. A single-dash flag is also accepted, and only "rest" is left as a positional argument.
  h.server->Serve({"p", "--unknown", "value", "--log-level=debug", "--other=1", "-log-format", "json", "rest"});
  EXPECT_EQ(h.served, 1);
  EXPECT_TRUE(flags.Parsed());
  EXPECT_EQ(h.log->GetLevel(), Level::kDebug);
  EXPECT_EQ(h.server->GetConfig().LogFormat.String(), "json");
  EXPECT_THAT(flags.Args(), ElementsAre("rest"));

  Harness bad;
  FlagSet badFlags;
  bad.server->BindFlags(badFlags);
  // "xml" is not a valid format, so parsing fails, one error line is logged and the transport is
  // never called.
  bad.server->Serve({"p", "--log-format=xml"});
  EXPECT_EQ(bad.served, 0);
  ASSERT_EQ(bad.log->Lines().size(), 1u);
  EXPECT_EQ(bad.log->Lines()[0].level, Level::kError);
  EXPECT_THAT(bad.log->Lines()[0].message, ::testing::StartsWith("fail to parse the flags: "));
}

}  // namespace
}  // namespace calvane::framework
