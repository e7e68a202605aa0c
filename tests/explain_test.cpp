// pushscan-explain's findings on a scratch layout: the action it names is the one the launcher's
// sequence asked of the host, and nothing was created, started or brought to the front.
#include "tools/explain.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/launch_sequence.h"
#include "desktop/desktop.h"
#include "tests/test_support.h"

namespace psl {
namespace {

using test::EventFileXML;
using test::FakeHost;
using test::RemoveTree;
using test::Exists;
using test::ScopedTempDir;
using test::ScratchLayout;
using test::WriteFile;

// Builds the event block with only its first byte varying. In the table below, 0x03 goes with
// `eventtype:3` and no `adftype`, while 0x13 goes with `eventtype:3` plus `adftype:1`; the fixed
// 0x04 is shared by all of them.
std::vector<std::uint8_t> Block(std::uint8_t b0) { return test::EventBlock(b0, 0x04); }

// Each TEST_F gets a new scratch layout and fake host from the base, so files, live ids and
// recorded starts cannot leak from one test into the next. Within one test they do persist, which
// is why the loops below reset what they change.
class ExplainTest : public ::testing::Test, protected test::ScratchHost {
 protected:
  // Registers the device D1 that the events below name. Without it a press from D1 would be
  // refused as coming from an unknown device, as the D2 case of the table shows, and the run would
  // fall back to UI mode.
  ExplainTest() { layout.AddD1Device("d1.plist"); }
  // The stamp is the press time as fourteen digits, year first: 20080101120001 gives
  // KOLT.20080101120001.plist, one second past noon. Which stamps count depends on the host's
  // clock, so a test that wants its press accepted has to stay near noon of that day.
  std::string EventPath(const std::string& stamp) const {
    return layout.events + "/KOLT." + stamp + ".plist";
  }
  // The bundle's desktop helper, there to be found; it does nothing.
  void WriteDesktopHelper() const {
    const std::string helper = layout.bundle + "/Contents/MacOS/" + kDesktopHelperName;
    WriteFile(helper, "#!/bin/sh\n");
    // The ASSERT leaves only this helper, not the test that called it. Callers therefore wrap the
    // call in ASSERT_NO_FATAL_FAILURE, or they would go on without an executable helper.
    ASSERT_EQ(::chmod(helper.c_str(), 0755), 0);
  }
  // A session with a bus (that no one answers at).
  static SessionFacts SessionWithBus() {
    // Only the bus is filled in; the display facts keep their defaults, so a notification is the
    // one route that can work with these facts.
    SessionFacts with_bus;
    with_bus.session_bus = "unix:path=/nonexistent/bus";
    return with_bus;
  }
};

// One situation of the table and what is expected of it. `arrange` runs on a fresh layout before
// anything is explained, and gets the event path as an argument because that path lies in a
// scratch folder made anew for each case.
struct ActionCase {
  const char* name;
  std::function<void(const ScratchLayout&, FakeHost&, const std::string& event)> arrange;
  RunPlan::Action action;
  std::vector<std::string> argv;  // for a start, after the executable; "EVENT" is the event path
  std::int32_t pid;               // for an activation
  std::vector<std::string> fix;   // phrases of the step it names; none: nothing stands in the way
};

// For each situation, the explanation's action is what the launcher's sequence does on the
// same host, and the explanation itself changed nothing.
TEST(ExplainActionTest, ActionIsWhatTheLauncherDoesAndNothingHappens) {
  // Returns a closure that writes one event file. It copies `device` and `b0`, since it outlives
  // this call's parameters; the table's own lambdas may hold `event_for` by reference because it
  // lives until the end of the test.
  const auto event_for = [](const std::string& device, std::uint8_t b0) {
    return [device, b0](const ScratchLayout&, FakeHost&, const std::string& event) {
      WriteFile(event, EventFileXML("KorvaQX_PushScan", device, "", Block(b0)));
    };
  };
  const std::vector<ActionCase> cases = {
      {"no event, no instance folder", [](const ScratchLayout&, FakeHost&, const std::string&) {},
       RunPlan::Action::kStart, {"uimode"}, 0, {}},
      {"event, no instance",
       [&](const ScratchLayout& l, FakeHost& h, const std::string& event) {
         // Byte 0x13 is what brings in `adftype:1` below. The process info holds 0 in both slots,
         // so the instance folder exists but records nobody, and the press leads to a start.
         event_for("D1", 0x13)(l, h, event);
         l.WriteProcessInfo(0, 0);
       },
       RunPlan::Action::kStart,
       {"driver:Korva D1 Driver", "scantype:2", "eventtype:3", "adftype:1", "kolt:EVENT"}, 0, {}},
      {"event, running push-scan instance",
       [&](const ScratchLayout& l, FakeHost& h, const std::string& event) {
         event_for("D1", 0x03)(l, h, event);
         // The first id is the UI-mode slot and the second the push-scan slot. Both processes are
         // alive here, so the expected 777 shows that a press picks the push-scan slot and does
         // not settle for the running 4242.
         l.WriteProcessInfo(4242, 777);
         h.live_pids = {4242, 777};
       },
       RunPlan::Action::kActivate, {}, 777,
       // The table's session has no display and no bus: nothing could show the program.
       {"Nothing in this environment can show the scanning application", "no session bus"}},
      {"event, only a UI-mode instance runs",
       [&](const ScratchLayout& l, FakeHost& h, const std::string& event) {
         event_for("D1", 0x03)(l, h, event);
         // The push-scan slot is empty while 4242 is alive in the UI slot. A press must not bring
         // that UI-mode copy forward, so a new start with the event's arguments is expected.
         l.WriteProcessInfo(4242, 0);
         h.live_pids = {4242};
       },
       RunPlan::Action::kStart,
       {"driver:Korva D1 Driver", "scantype:2", "eventtype:3", "kolt:EVENT"}, 0, {}},
      {"event for an unknown device, UI slot with a stale id",
       [&](const ScratchLayout& l, FakeHost& h, const std::string& event) {
         // D2 is not in the device database, so its event is refused and the run falls back to UI
         // mode. The UI slot's 4242 is not among the live ids, so the result is a start with
         // `uimode` and not an activation.
         event_for("D2", 0x03)(l, h, event);
         l.WriteProcessInfo(4242, 0);
       },
       RunPlan::Action::kStart, {"uimode"}, 0,
       {"was refused", "which is why this run opens UI mode", "`--device 'D2'`"}},
      {"event, the push-scan slot names a process that has ended",
       [&](const ScratchLayout& l, FakeHost& h, const std::string& event) {
         // The slot that counts for a press names 999, which is not among the live ids. The stale
         // id is treated like an empty slot and yields an ordinary push-scan start.
         event_for("D1", 0x03)(l, h, event);
         l.WriteProcessInfo(0, 999);
       },
       // A program that was closed stands in nothing's way.
       RunPlan::Action::kStart,
       {"driver:Korva D1 Driver", "scantype:2", "eventtype:3", "kolt:EVENT"}, 0, {}},
      {"no scanning application",
       [](const ScratchLayout& l, FakeHost&, const std::string&) { RemoveTree(l.child_bundle); },
       RunPlan::Action::kEnd, {}, 0,
       {"/Contents/Resources/Orlavo.app and found none", "pushscan-wrap --profile",
        "`ln -sfn /opt/scan/Orlavo.app '"}},
  };
  for (const ActionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder, layout and host for each case: the launcher's sequence at the end of the body
    // really acts on them, and its traces would otherwise change the next case.
    ScopedTempDir scratch;
    ScratchLayout layout(scratch.path());
    layout.AddD1Device("d1.plist");
    FakeHost host(layout.Config());
    const std::string event = layout.events + "/KOLT.20080101120000.plist";
    c.arrange(layout, host, event);
    // Noted before explaining, because the check below compares against the state `arrange` left.
    // In the first case there is no folder, and the explanation must not have made one.
    const bool folder_existed = Exists(layout.InstanceFolder());

    // This has to come before the launcher's sequence further down. Run the other way round, the
    // explanation would describe a host on which the start or activation had already happened.
    const Explanation e = Explain(host, layout.Config(), {});
    EXPECT_TRUE(host.started.empty());
    EXPECT_TRUE(host.front.fronted.empty());
    EXPECT_EQ(Exists(layout.InstanceFolder()), folder_existed);
    // Fatal on a mismatch, because the checks that follow are chosen by the expected action and
    // would read parts of the plan that do not belong to the actual one.
    ASSERT_EQ(e.plan.action, c.action);
    if (c.action != RunPlan::Action::kEnd) {
      EXPECT_EQ(e.plan.instance.exists(), folder_existed);
    }
    if (c.action == RunPlan::Action::kStart) {
      std::vector<std::string> argv{layout.resources + "/Orlavo.app/Contents/MacOS/Orlavo"};
      // Puts the real path in place of the marker. Only an argument that is exactly `kolt:EVENT`
      // is replaced, giving `kolt:` followed by the path ending in KOLT.20080101120000.plist; the
      // others are compared as written.
      for (const std::string& arg : c.argv) argv.push_back(arg == "kolt:EVENT" ? "kolt:" + event : arg);
      EXPECT_EQ(e.plan.start.argv, argv);
    }
    if (c.action == RunPlan::Action::kActivate) {
      EXPECT_EQ(e.plan.pid, c.pid);
    }
    if (c.action == RunPlan::Action::kEnd) {
      EXPECT_FALSE(e.plan.EndReason().empty());
    }
    // An empty phrase list means the fix must be empty too. The loop below would run zero times
    // and let an unwanted fix pass unnoticed.
    if (c.fix.empty()) {
      EXPECT_EQ(e.fix, "");
    }
    for (const std::string& phrase : c.fix) {
      EXPECT_NE(e.fix.find(phrase), std::string::npos) << phrase << "\n" << e.fix;
    }
    // The text rendering must carry the fix line exactly when there is a fix, so this fails both
    // for a missing line and for a heading with nothing to say.
    EXPECT_EQ(RenderText(e).find("To fix: ") != std::string::npos, !c.fix.empty());

    // The launcher's sequence on the same host does just that.
    EXPECT_EQ(RunLaunchSequence(host, host.front), 0);
    if (c.action == RunPlan::Action::kStart) {
      // Compares the whole list of starts, so a second start fails as well. The expected value
      // comes from the explanation's plan and not from the table, which ties the two code paths
      // directly to each other.
      EXPECT_EQ(host.started, std::vector<std::vector<std::string>>{e.plan.start.argv});
    } else {
      EXPECT_TRUE(host.started.empty());
    }
    if (c.action == RunPlan::Action::kActivate) {
      // The list must hold this one id, so fronting a second process or the same one twice would
      // fail.
      EXPECT_EQ(host.front.fronted, std::vector<std::int32_t>{c.pid});
    } else {
      EXPECT_TRUE(host.front.fronted.empty());
    }
  }
}

TEST_F(ExplainTest, WrappedProgramIsNamedWithTheArgumentsItWillBeGiven) {
  // A bundle as pushscan-wrap makes it with the xsane profile: the SANE device of the press is
  // xsane's only argument in push-scan mode, and UI mode gives it none.
  WriteFile(layout.child_bundle + "/Contents/Info.plist",
            "<plist><dict><key>CFBundleShortVersionString</key><string>2.2.5</string>"
            "<key>PushScanExecutable</key><string>/usr/bin/xsane</string>"
            "<key>PushScanPushArguments</key><array><string>{sane-device}</string></array>"
            "<key>PushScanUIArguments</key><array/></dict></plist>\n");
  std::string event = EventFileXML("KorvaQX_PushScan", "D1", "", Block(0x03));
  // Inserts before the last `</dict>`, which closes the outermost dictionary. Searching from the
  // front could hit a nested dictionary, if the event has one, and the key would land at the wrong
  // level.
  event.insert(event.rfind("</dict>"), "<key>SANEDevice</key><string>test:0</string>");
  WriteFile(EventPath("20080101120001"), event);

  Explanation e = Explain(host, layout.Config(), {});
  ASSERT_EQ(e.plan.action, RunPlan::Action::kStart);
  EXPECT_EQ(e.wrapped_program, std::optional<std::string>("/usr/bin/xsane"));
  // The template `{sane-device}` has been replaced by the press's device: program first, then
  // `test:0` as the single argument.
  EXPECT_EQ(e.wrapped_argv, (std::vector<std::string>{"/usr/bin/xsane", "test:0"}));
  // The line break in the searched text matters: it proves that nothing follows `test:0` on the
  // command line shown.
  EXPECT_NE(RenderText(e).find("the bundle's wrapper then runs /usr/bin/xsane test:0\n"),
            std::string::npos);
  EXPECT_NE(RenderJSON(e).find(R"("wrapped": {"program": "/usr/bin/xsane", "argv": ["/usr/bin/xsane", "test:0"]})"),
            std::string::npos);

  // With the event gone the same bundle is explained for UI mode. Its list of UI arguments is
  // empty, so only the program itself is left in the wrapped command.
  RemoveTree(EventPath("20080101120001"));
  e = Explain(host, layout.Config(), {});
  EXPECT_EQ(e.wrapped_argv, std::vector<std::string>{"/usr/bin/xsane"});
}

// A bundle as pushscan-wrap makes it around `program` with these push-scan templates.
void WriteWrappedBundle(const ScratchLayout& layout, const std::string& program,
                        const std::string& push_templates) {
  // Both parameters are pasted into the XML unescaped. `push_templates` must be ready markup such
  // as `<string>{sane-device}</string>`, and an empty string gives an empty array, that is, a
  // program given no arguments for a press. The version 2.2.5 written here turns up again in the
  // rewrap command a later test expects.
  WriteFile(layout.child_bundle + "/Contents/Info.plist",
            "<plist><dict><key>CFBundleShortVersionString</key><string>2.2.5</string>"
            "<key>PushScanExecutable</key><string>" + program + "</string>"
            "<key>PushScanPushArguments</key><array>" + push_templates + "</array>"
            "<key>PushScanUIArguments</key><array/></dict></plist>\n");
}

// A D1 press that also names its SANE device. The value goes into the XML unescaped, and the key
// is placed before the last `</dict>` so that it belongs to the outermost dictionary.
std::string EventWithSANEDevice(const std::string& sane_device) {
  std::string event = EventFileXML("KorvaQX_PushScan", "D1", "", Block(0x03));
  event.insert(event.rfind("</dict>"), "<key>SANEDevice</key><string>" + sane_device + "</string>");
  return event;
}

// The open copy's device against the pressed one: only a known, other device is told, by the
// launcher to the desktop and by the explanation, whose fix says what to do and, without a
// session bus, that no notification can say it.
TEST_F(ExplainTest, PressOnAnotherScannerThanTheOpenCopysIsToldWithWhatToDo) {
  WriteWrappedBundle(layout, "/usr/bin/xsane", "<string>{sane-device}</string>");
  ASSERT_NO_FATAL_FAILURE(WriteDesktopHelper());
  const SessionFacts with_bus = SessionWithBus();
  // `other` is true when the open copy is known to use another device than the pressed one.
  // `not_in_fix` guards against advice that does not fit the session, such as the
  // missing-notification remark when a bus is there.
  struct Case {
    const char* name;
    const char* record;  // the started-device file; nullptr: none
    SessionFacts session;
    bool other;
    std::vector<std::string> fix;  // phrases; none: no fix line
    std::vector<std::string> not_in_fix;
  };
  // A record line is an id, a space and a device. With `555 test:9` and `777 test:1`, the running
  // 777 is open on test:1 and the first line is ignored. An empty device, no line for 777 or no
  // file at all leaves the device unknown, and then nothing may be told.
  const Case cases[] = {
      {"open on another scanner", "555 test:9\n777 test:1\n", with_bus, true,
       {"xsane is open on test:1, not on the pressed test:0", "close it, then press the button "
                                                              "again."},
       {"No notification"}},
      {"open on another scanner, no session bus", "777 test:1\n", SessionFacts{}, true,
       {"close it, then press the button again.", "No notification can tell the user so",
        "no session bus", "Nothing in this environment can show xsane"},
       {}},
      {"open on the pressed scanner", "777 test:0\n", with_bus, false, {}, {}},
      {"started without a device", "777 \n", with_bus, false, {}, {}},
      {"no line for the id", "555 test:1\n", with_bus, false, {}, {}},
      {"no record", nullptr, with_bus, false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The inputs are laid out again on each pass, because the launcher's sequence at the end of
    // the body has acted on the same layout in the pass before.
    WriteFile(EventPath("20080101120001"), EventWithSANEDevice("test:0"));
    layout.WriteProcessInfo(777, 777);
    const std::string record = layout.InstanceFolder() + "/" + kStartedDeviceFileName;
    ::unlink(record.c_str());
    // The old record was just unlinked, and that is what makes the `nullptr` case real: it would
    // otherwise find the line left by the case before it.
    if (c.record != nullptr) WriteFile(record, c.record);
    // A host of its own per case keeps the lists of fronted ids and the told devices from carrying
    // over into the exact comparisons below.
    FakeHost fake(layout.Config());
    fake.live_pids = {777};

    const Explanation e = Explain(fake, layout.Config(), c.session);
    // The action is an activation in all of these cases. A different scanner only adds a message;
    // it does not make the launcher start a second copy.
    ASSERT_EQ(e.plan.action, RunPlan::Action::kActivate);
    EXPECT_EQ(e.plan.OnOtherScanner(), c.other);
    EXPECT_EQ(e.fix.empty(), c.fix.empty()) << e.fix;
    for (const std::string& phrase : c.fix) {
      EXPECT_NE(e.fix.find(phrase), std::string::npos) << phrase << "\n" << e.fix;
    }
    for (const std::string& phrase : c.not_in_fix) {
      EXPECT_EQ(e.fix.find(phrase), std::string::npos) << phrase << "\n" << e.fix;
    }
    const std::string verdict = Verdict(e);
    EXPECT_EQ(verdict.find("open on test:1, not on the pressed test:0") != std::string::npos,
              c.other)
        << verdict;

    EXPECT_EQ(RunLaunchSequence(fake, fake.front), 0);
    EXPECT_EQ(fake.front.fronted, std::vector<std::int32_t>{777});
    using Devices = std::pair<std::string, std::string>;
    // The pair is the open copy's device first, then the pressed one. When there is nothing to
    // tell, both strings must be empty, so the launcher does not pass on a device it merely knows.
    const Devices told = c.other ? Devices("test:1", "test:0") : Devices();
    EXPECT_EQ(fake.front.activation_devices, told);
  }
}

// A program given no device although the press names one: the fix says so and wraps it again
// with its profile; a program given the device, or a press without one, needs no fix.
TEST_F(ExplainTest, ProgramGivenNoDeviceByItsBundleIsToBeWrappedAgain) {
  // `templates` is the markup for the bundle's push arguments. The interesting combinations are
  // whether it contains `{sane-device}` and whether the press names a device.
  struct Case {
    const char* name;
    const char* program;
    const char* templates;
    const char* sane_device;  // nullptr: the event names none
    std::vector<std::string> fix;
  };
  // The first program can be wrapped again with a profile, so the fix names `--profile xsane` and
  // repeats the bundle's version 2.2.5. For scanit the fix offers a `--push-arg` with the device
  // template; its `--fast` shows that having some argument is not the same as being given the
  // device. The last bundle has no template either, yet needs no fix because the press has no
  // device to lose.
  const Case cases[] = {
      {"xsane without a profile", "/usr/bin/xsane", "", "test:0",
       {"the press came from test:0, but xsane is given no device",
        "pushscan-wrap --replace --profile xsane --version '2.2.5' --database '",
        "--exec '/usr/bin/xsane' '"}},
      {"a program without a profile", "/opt/bin/scanit", "<string>--fast</string>", "test:0",
       {"scanit is given no device", "--push-arg '{sane-device}'"}},
      {"xsane with its profile", "/usr/bin/xsane", "<string>{sane-device}</string>", "test:0", {}},
      {"a press without a device", "/usr/bin/xsane", "", nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteWrappedBundle(layout, c.program, c.templates);
    // A null device selects the plain event without the SANE key, which differs from an event
    // whose key holds an empty string.
    WriteFile(EventPath("20080101120001"),
              c.sane_device ? EventWithSANEDevice(c.sane_device)
                            : EventFileXML("KorvaQX_PushScan", "D1", "", Block(0x03)));
    const Explanation e = Explain(host, layout.Config(), {});
    ASSERT_EQ(e.plan.action, RunPlan::Action::kStart);
    EXPECT_EQ(e.fix.empty(), c.fix.empty()) << e.fix;
    for (const std::string& phrase : c.fix) {
      EXPECT_NE(e.fix.find(phrase), std::string::npos) << phrase << "\n" << e.fix;
    }
  }
}

// A program that was closed stands in nothing's way; only for simple-scan, which hands a new
// start to a copy of itself that already runs, is the hand-over worth a note.
TEST_F(ExplainTest, ClosedProgramNeedsNoFixAndOnlySimpleScanGetsTheHandOverNote) {
  WriteFile(EventPath("20080101120001"), EventWithSANEDevice("test:0"));
  // Both slots name 999, which this host does not list as alive, so the press must lead to a
  // start.
  layout.WriteProcessInfo(999, 999);  // ended
  for (const char* program : {"/usr/bin/xsane", "/usr/bin/simple-scan"}) {
    SCOPED_TRACE(program);
    WriteWrappedBundle(layout, program, "<string>{sane-device}</string>");
    const Explanation e = Explain(host, layout.Config(), {});
    ASSERT_EQ(e.plan.action, RunPlan::Action::kStart);
    EXPECT_EQ(e.fix, "");
    // The conversion to std::string makes this compare characters; comparing the two `const char*`
    // values would compare addresses. The expected note is empty for xsane and present for
    // simple-scan.
    EXPECT_EQ(e.note.empty(), std::string(program) == "/usr/bin/xsane") << e.note;
    EXPECT_EQ(RenderText(e).find("Note: simple-scan hands a new start") != std::string::npos,
              !e.note.empty());
  }
}

// --last: the newest event file of the user is explained as the run it started saw it, however
// long ago that was; a name that is no event file's is passed over.
TEST_F(ExplainTest, LastPressIsExplainedPastTheLookBack) {
  // Two valid presses one second apart, the later one from test:1, so the device found further
  // down tells which file was chosen. The stamp ending in `x` would come after both of them in
  // name order, so it would win if names were not checked first.
  WriteFile(EventPath("20071231235958"), EventWithSANEDevice("test:0"));
  WriteFile(EventPath("20071231235959"), EventWithSANEDevice("test:1"));
  WriteFile(layout.events + "/KOLT.2008010112000x.plist", "not one");
  WriteFile(layout.events + "/notes.txt", "");
  const std::optional<std::string> newest = NewestEventFile(host);
  ASSERT_EQ(newest, std::optional<std::string>(EventPath("20071231235959")));
  DateTimeRec at;
  ASSERT_TRUE(EventFileStamp("KOLT.20071231235959.plist", &at));

  // Without a time the explanation looks back from the host's own clock, which these presses are
  // too old for, so it finds none and ends in UI mode.
  EXPECT_EQ(Explain(host, layout.Config(), {}).plan.mode(), Mode::kUI) << "past the look-back";
  // With the press's own time passed in, the same files and host give a push-scan plan. The time
  // is the only thing that differs from the call above.
  Explanation e = Explain(host, layout.Config(), {}, at);
  EXPECT_EQ(e.plan.mode(), Mode::kPushScan);
  EXPECT_EQ(e.plan.pressed_device, "test:1");
  // The last-press line is rendered from these two fields, which the test sets itself. An age of
  // 62 seconds lies beyond the 5-second look-back, so the text has to say so.
  e.last_event = *newest;
  e.last_event_age_seconds = 62;
  EXPECT_NE(RenderText(e).find("Last press: " + *newest + " (62 s ago, past the launcher's "
                               "5-second look-back"),
            std::string::npos)
      << RenderText(e);
  EXPECT_NE(RenderJSON(e).find("\"lastEvent\": \"" + *newest + "\""), std::string::npos);

  // In order: a month of 13, an extension cut short, a dash where the first dot belongs, and a
  // stamp of thirteen digits. Each is one small step from a valid name, so a loose pattern would
  // let it through.
  const char* const refused[] = {"KOLT.20081301120000.plist", "KOLT.20080101120000.plis",
                                 "KOLT-20080101120000.plist", "KOLT.2008010112000.plist"};
  for (const char* name : refused) EXPECT_FALSE(EventFileStamp(name, &at)) << name;
}

TEST_F(ExplainTest, MissingTemporaryFolderIsNotCreatedButSaidToBe) {
  PosixHostConfig config = layout.Config();
  // The uid is part of the fallback's name: for uid 1000 it is `runtime-1000` under the temporary
  // root. The precondition below makes sure nothing has created it already.
  config.runtime_dir.clear();  // the fallback under temp_root, which does not exist yet
  FakeHost bare(config);
  const std::string fallback = config.temp_root + "/runtime-" + std::to_string(::geteuid());
  ASSERT_FALSE(Exists(fallback));
  const Explanation e = Explain(bare, config, {});
  EXPECT_FALSE(Exists(fallback));
  // A missing folder is reported by a flag of its own and not as a failure, since the launcher can
  // make it. So the plan still holds the full instance path and still ends in a start.
  EXPECT_TRUE(e.plan.instance.temporary_folder_missing);
  EXPECT_FALSE(e.plan.instance.exists());
  EXPECT_EQ(e.plan.instance_path, fallback + "/Orlavo 2.2");
  EXPECT_EQ(e.plan.action, RunPlan::Action::kStart);
  EXPECT_NE(Verdict(e).find("creating the user's temporary folder"), std::string::npos);
}

// Someone may make the fallback folder /tmp/runtime-UID before the launcher does. The launcher
// then ends quietly; the explanation names whose item stands in the way, what is wrong with it,
// and what to do, which depends on whether the user can remove it himself.
TEST_F(ExplainTest, FallbackFolderInTheWayIsNamedWithItsOwnerAndWhatToDo) {
  std::unique_ptr<test::ThrowawayUser> other;
  // Giving files to another user takes root. Without it, or if the account could not be made,
  // `others` stays false and the cases that need it are skipped, so the 0 used as `other_uid`
  // never reaches a chown.
  if (::geteuid() == 0) other = std::make_unique<test::ThrowawayUser>(layout.root, "pslexp");
  const bool others = other && other->ok();
  const uid_t other_uid = others ? other->uid() : 0;
  const std::string other_name = others ? other->name() : "";
  PosixHostConfig config = layout.Config();
  config.runtime_dir.clear();
  const std::string fallback = config.temp_root + "/runtime-" + std::to_string(::geteuid());
  const std::string elsewhere = layout.root + "/elsewhere";
  // A folder that would itself pass, owned by the user with mode 0700. The link cases point at it,
  // so what gets refused can only be the link and not its target.
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  struct Case {
    const char* name;
    bool needs_other;
    std::function<void()> make;
    const char* fault;                // as the JSON document names it
    std::vector<std::string> phrases;  // in the fix
  };
  const std::string owner = "user " + other_name + " (uid " + std::to_string(other_uid) + ")";
  const Case cases[] = {
      {"a folder of another user's", true,
       [&] {
         ASSERT_EQ(::mkdir(fallback.c_str(), 0700), 0);
         ASSERT_EQ(::chown(fallback.c_str(), other_uid, other_uid), 0);
       },
       "otherOwner",
       {fallback + " stands in the way: it is a folder of " + owner + ", not yours",
        "ask an administrator", "`sudo rm -r '" + fallback + "'`", "XDG_RUNTIME_DIR",
        config.user_runtime_root + "/" + std::to_string(::geteuid())}},
      {"a link of another user's to a folder of the user's", true,
       [&] {
         ASSERT_EQ(::symlink(elsewhere.c_str(), fallback.c_str()), 0);
         // The link itself has to change hands. A plain chown would follow it and give `elsewhere`
         // to the other user, leaving a link of the user's own.
         ASSERT_EQ(::lchown(fallback.c_str(), other_uid, other_uid), 0);
       },
       "link", {"a symbolic link of " + owner, "`sudo rm -r '" + fallback + "'`"}},
      {"a file of another user's", true,
       [&] {
         WriteFile(fallback, "");
         ASSERT_EQ(::chown(fallback.c_str(), other_uid, other_uid), 0);
       },
       "notFolder", {"not a folder but a file of " + owner, "ask an administrator"}},
      {"a link of the user's own", false,
       [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), fallback.c_str()), 0); },
       "link", {"a symbolic link of yours", "Remove it (`rm '" + fallback + "'`)"}},
      {"the user's own folder, open to others", false,
       [&] {
         ASSERT_EQ(::mkdir(fallback.c_str(), 0700), 0);
         // The mode passed to mkdir is reduced by the umask, so the bits are set separately to get
         // exactly the 0755 that the fix is expected to quote.
         ASSERT_EQ(::chmod(fallback.c_str(), 0755), 0);
       },
       "openToOthers", {"open to its group or others (mode 0755)", "`rm -r '" + fallback + "'`"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_other && !others) continue;  // needs root and a throw-away user
    // Clears the item of the case before. The mkdir and symlink calls in `make` fail if something
    // is already at that path.
    RemoveTree(fallback);
    c.make();
    struct stat before {};
    // An ASSERT inside `make` ends only that lambda, so this also stops the test when nothing was
    // created. It uses lstat so that for a link it records the link and not the folder behind it.
    ASSERT_EQ(::lstat(fallback.c_str(), &before), 0);
    FakeHost bare(config);
    const Explanation e = Explain(bare, config, {});
    EXPECT_EQ(e.plan.action, RunPlan::Action::kEnd);
    EXPECT_EQ(e.plan.instance.failure, InstanceLookupFailure::kNoTemporaryFolder);
    for (const std::string& phrase : c.phrases) {
      EXPECT_NE(e.fix.find(phrase), std::string::npos) << phrase << "\n" << e.fix;
    }
    // The verdict, the line a scanner daemon's log keeps, names the item too.
    EXPECT_NE(Verdict(e).find("end without starting anything: the user's temporary folder is "
                              "refused or cannot be made (" + fallback + " is "),
              std::string::npos)
        << Verdict(e);
    // Both renderings say it; the text names every place the rule looked at.
    const std::string text = RenderText(e);
    // The session runtime folder is tried before the fallback and does not exist here, so the text
    // must list it as missing beside the fallback's own fault.
    EXPECT_NE(text.find("not taken as the user's temporary folder: the session runtime folder " +
                        config.user_runtime_root + "/" + std::to_string(::geteuid()) +
                        ": missing"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("not taken as the user's temporary folder: the fallback folder " +
                        fallback + ": "),
              std::string::npos)
        << text;
    const std::string json = RenderJSON(e);
    EXPECT_NE(json.find("\"fault\": \"" + std::string(c.fault) + "\""), std::string::npos) << json;
    const uid_t expected_owner = c.needs_other ? other_uid : ::geteuid();
    // The comma after the number is part of the search, so an owner of 100 is not satisfied by
    // 1000 in the document.
    EXPECT_NE(json.find("\"owner\": " + std::to_string(expected_owner) + ", "), std::string::npos)
        << json;
    if (c.needs_other) {
      EXPECT_NE(json.find("\"ownerName\": \"" + other_name + "\""), std::string::npos) << json;
    }
    // Nothing was made or changed.
    struct stat after {};
    ASSERT_EQ(::lstat(fallback.c_str(), &after), 0);
    // The same inode shows that the item was not removed and made again; mode and owner show that
    // it was not repaired in place. The last check would catch an instance folder made through a
    // link.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_FALSE(Exists(elsewhere + "/Orlavo 2.2"));
  }
  RemoveTree(fallback);
}

// A $XDG_RUNTIME_DIR that is refused is named with why, and the run moves on to the fallback.
TEST_F(ExplainTest, RefusedRuntimeDirIsNamedWithWhy) {
  PosixHostConfig config = layout.Config();
  // Only the group bits are opened, 0750 instead of 0700, and that is enough for the folder to be
  // refused even though it belongs to the user.
  ASSERT_EQ(::chmod(config.runtime_dir.c_str(), 0750), 0);
  FakeHost bare(config);
  const Explanation e = Explain(bare, config, {});
  EXPECT_EQ(e.plan.action, RunPlan::Action::kStart);
  // Fatal, because the next line reads the first entry. That entry must be the runtime directory,
  // as it is looked at before the fallback.
  ASSERT_FALSE(e.temporary_refused.empty());
  EXPECT_EQ(e.temporary_refused[0].folder.place, RefusedTemporaryFolder::Place::kRuntimeDir);
  EXPECT_NE(RenderText(e).find("$XDG_RUNTIME_DIR " + config.runtime_dir +
                               ": your folder, but open to its group or others (mode 0750)"),
            std::string::npos)
      << RenderText(e);
  // The fallback does not exist yet, which is no obstacle: the plan names it as the place for the
  // instance folder and goes on to a start.
  EXPECT_EQ(e.plan.instance_path, config.temp_root + "/runtime-" + std::to_string(::geteuid()) +
                                      "/Orlavo 2.2");
}

TEST_F(ExplainTest, NamesPastTheAcceptedOneAreLookedAtButMarkedUnreached) {
  // Three files one second apart: the newest is no dictionary, the middle one is good, the oldest
  // has a wrong file ID. The launcher stops at the middle one, so the oldest can only be known
  // from looking further than it does.
  WriteFile(EventPath("20080101120001"), "<plist><array/></plist>");
  WriteFile(EventPath("20080101120000"), EventFileXML("KorvaQX_PushScan", "D1", "", Block(1)));
  WriteFile(EventPath("20080101115959"), EventFileXML("Wrong", "D1", "", Block(1)));
  const Explanation e = Explain(host, layout.Config(), {});
  // The names are reported newest first, one per second: index 0 is 12:00:01, index 1 is 12:00:00
  // and index 2 is 11:59:59. Index 3 has no file. The count is fatal because the entries are then
  // read by index.
  ASSERT_EQ(e.events.size(), 5u);
  EXPECT_EQ(e.events[0].outcome, EventReport::Outcome::kRejected);
  EXPECT_EQ(e.events[0].why->check, EventCheck::kRootNotDictionary);
  EXPECT_TRUE(e.events[0].reached);
  EXPECT_EQ(e.events[1].outcome, EventReport::Outcome::kAccepted);
  EXPECT_TRUE(e.events[1].reached);
  EXPECT_EQ(e.events[2].outcome, EventReport::Outcome::kRejected);
  EXPECT_EQ(e.events[2].why->check, EventCheck::kFileID);
  // Rejected and not reached are independent facts: this file has a reason for refusal, but it
  // played no part in the launcher's decision.
  EXPECT_FALSE(e.events[2].reached);
  EXPECT_EQ(e.events[3].outcome, EventReport::Outcome::kMissing);
  EXPECT_FALSE(e.events[3].reached);
  EXPECT_EQ(e.plan.mode(), Mode::kPushScan);
  EXPECT_EQ(e.plan.request.info.eventFilePath, EventPath("20080101120000"));
  // The database was read once, by the launcher's search.
  EXPECT_TRUE(e.database_read_by_launcher);
  // Counts the directory scans on the host. The explanation has to reuse what the launcher's
  // search read; a second scan could see other files than the ones the decision rested on.
  EXPECT_EQ(host.scandirs, 1);
}

TEST_F(ExplainTest, DatabaseIsShownEvenWhenNoEventGotAsFarAsReadingIt) {
  // A lone `(` does not parse as a property list. The expected reason concerns the contents, so
  // the file is read and then skipped in spite of its `.txt` name.
  layout.AddDevice("zz.txt", "(");
  const Explanation e = Explain(host, layout.Config(), {});
  // No event was written, so the launcher's search had no reason to open the database. The device
  // list must still be filled in, by a read the report marks as not the launcher's.
  EXPECT_FALSE(e.database_read_by_launcher);
  ASSERT_EQ(e.devices.size(), 2u);
  EXPECT_TRUE(e.devices[0].entry);
  EXPECT_FALSE(e.devices[1].entry);
  EXPECT_EQ(e.devices[1].skip.read, FileReadFailure::kNotPropertyList);
}

// Each id gets the launcher's own check with its reason; the one that counts decides.
TEST_F(ExplainTest, BothIdsAreJudgedWithTheLaunchersReasons) {
  struct Case {
    ProcessCheck ui_check;
    RunPlan::Action action;
    const char* json;
  };
  const std::vector<Case> cases = {
      {ProcessCheck::kRunning, RunPlan::Action::kActivate, "\"uiModePidCheck\": \"running\""},
      {ProcessCheck::kNoSuchProcess, RunPlan::Action::kStart,
       "\"uiModePidReason\": \"no such process\""},
      {ProcessCheck::kThread, RunPlan::Action::kStart,
       "\"uiModePidReason\": \"a thread, not a process\""},
      {ProcessCheck::kZombie, RunPlan::Action::kStart, "\"uiModePidCheck\": \"zombie\""},
      {ProcessCheck::kOtherUser, RunPlan::Action::kStart,
       "\"uiModePidCheck\": \"otherUser\""},
      {ProcessCheck::kStartedAfterWrite, RunPlan::Action::kStart,
       "\"uiModePidCheck\": \"startedAfterWrite\""},
  };
  // There is no event in this test, so UI mode is planned and the first slot, 31, is the one that
  // decides. The second slot is 0 and has to come out as having no id.
  layout.WriteProcessInfo(31, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.ui_check));
    host.checks = {{31, c.ui_check}};
    host.live_pids.clear();
    // Keeps the host's list of live ids in step with the check it is told to give; the two would
    // contradict each other if 31 stayed alive from the first case.
    if (c.ui_check == ProcessCheck::kRunning) host.live_pids.insert(31);
    const Explanation e = Explain(host, layout.Config(), {});
    EXPECT_EQ(e.ui_mode.pid, 31);
    EXPECT_EQ(e.ui_mode.check, c.ui_check);
    EXPECT_EQ(e.push_scan.check, ProcessCheck::kNoId);
    // Stays true for the stale ids as well: it says that an id was recorded, not that the process
    // is still an instance.
    EXPECT_TRUE(e.plan.recorded);
    EXPECT_EQ(e.plan.action, c.action);
    EXPECT_NE(RenderJSON(e).find(c.json), std::string::npos) << RenderJSON(e);
    EXPECT_TRUE(host.front.fronted.empty());
    EXPECT_TRUE(host.started.empty());
  }
}

TEST_F(ExplainTest, SaysWhichRuleFoundTheInstance) {
  const std::string executable = layout.child_bundle + "/Contents/MacOS/Orlavo";
  WriteFile(executable, "");
  layout.WriteProcessInfo(31, 0);
  struct Case {
    const char* name;
    ProcessCheck by_time;      // what the process's start says against the file's time
    std::string runs;          // the process's executable
    ProcessCheck expected;
    const char* words;
  };
  // The start time is judged first. If it fits, the process counts as the instance even while
  // running `/usr/bin/other`. If the process looks younger than the file, its executable decides:
  // the scanning application's own program turns the verdict into an instance, another program
  // leaves it refused.
  const Case cases[] = {
      {"started before the record", ProcessCheck::kRunning, "/usr/bin/other",
       ProcessCheck::kRunning, "started before the file was last written"},
      {"looks younger, runs the scanning application", ProcessCheck::kStartedAfterWrite,
       executable, ProcessCheck::kRunsTheProgram, "runs the scanning application's program"},
      {"looks younger, runs another program", ProcessCheck::kStartedAfterWrite, "/usr/bin/other",
       ProcessCheck::kStartedAfterWrite, "started after the file was written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.checks = {{31, c.by_time}};
    host.executables = {{31, c.runs}};
    const Explanation e = Explain(host, layout.Config(), {});
    EXPECT_EQ(e.ui_mode.check, c.expected);
    // Derives the action from the expected check: the first two cases activate and the third
    // starts a new copy, although the recorded id is 31 in all of them.
    EXPECT_EQ(e.plan.action, IsInstance(c.expected) ? RunPlan::Action::kActivate
                                                : RunPlan::Action::kStart);
    EXPECT_NE(RenderText(e).find(c.words), std::string::npos) << RenderText(e);
  }
}

TEST_F(ExplainTest, ActivationNamesItsRouteAndWhetherAnythingCanShowIt) {
  layout.WriteProcessInfo(31, 0);
  host.live_pids = {31};
  // The helper is there in both cases, so the session bus is the only thing that separates the
  // usable route from the unusable one.
  ASSERT_NO_FATAL_FAILURE(WriteDesktopHelper());
  const SessionFacts with_bus = SessionWithBus();
  struct Case {
    const char* name;
    SessionFacts session;
    bool usable;
  };
  const Case cases[] = {
      {"no display, no compositor, no bus", SessionFacts{}, false},
      {"no window route, a session bus and the helper", with_bus, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Explanation e = Explain(host, layout.Config(), c.session);
    ASSERT_EQ(e.plan.action, RunPlan::Action::kActivate);
    // The route is named even when it cannot work. Whether it can is told by `route_usable`, and a
    // fix must appear exactly when it cannot.
    EXPECT_EQ(e.route, "notification");
    EXPECT_EQ(e.route_usable, c.usable);
    EXPECT_EQ(e.fix.empty(), c.usable) << e.fix;
    EXPECT_NE(RenderJSON(e).find(R"("kind": "activate", "pid": 31, "route": "notification")"),
              std::string::npos)
        << RenderJSON(e);
    EXPECT_NE(RenderText(e).find("activate process 31 through notification ("), std::string::npos);
  }
}

TEST_F(ExplainTest, TurnHeldByAnotherRunIsSeenAndLeftAlone) {
  // Writing the process info makes the instance folder, which has to exist because the folder
  // itself carries the lock.
  layout.WriteProcessInfo(0, 0);
  const int folder = ::open(layout.InstanceFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  // A flock belongs to the open file description and not to the process. The explanation's own
  // open of the folder therefore competes with this one, and a single process can play both runs.
  ASSERT_EQ(::flock(folder, LOCK_EX), 0);
  const Explanation held = Explain(host, layout.Config(), {});
  EXPECT_EQ(held.turn_free, false);
  EXPECT_NE(Verdict(held).find("another run holds"), std::string::npos);
  // The tool took nothing: the holder keeps its lock, and once it lets go the turn is free.
  const int other = ::open(layout.InstanceFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The third opener must be refused at once, which shows that the first lock is still in force
  // after the explanation. LOCK_NB matters: a blocking request would wait forever on a lock this
  // same test holds.
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), -1);
  ::close(folder);
  ::close(other);
  // Both descriptors are closed by now, which released the lock, so the same call must report the
  // turn as free.
  EXPECT_EQ(Explain(host, layout.Config(), {}).turn_free, true);
}

TEST(ExplainRenderTest, HostileBytesStayInsideTheirJSONStringsAndOffTheTerminal) {
  // Filled in by hand with no host or layout behind it, since only the two renderings are under
  // test.
  Explanation e;
  // The path mixes a quote, a backslash, a line break, an escape character and two bytes that are
  // not valid UTF-8. The `[` and the `.` after the hex escapes also end them, as neither is a hex
  // digit.
  e.bundle = std::string("/tmp/a\"b\\c\nd\x1b[2J\xff\xfe.app");
  e.plan.action = RunPlan::Action::kEnd;
  e.plan.instance.failure = InstanceLookupFailure::kNoBundle;
  const std::string json = RenderJSON(e);
  EXPECT_NE(json.find(R"("bundle": "/tmp/a\"b\\c\nd\u001b[2J\ufffd\ufffd.app")"),
            std::string::npos)
      << json;
  const std::string text = RenderText(e);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\xff'), std::string::npos);
  // The text form spells the raw bytes out, 0xff as the four characters `\xff`. A reader can still
  // tell which bytes the path holds, where the JSON's replacement characters no longer say.
  EXPECT_NE(text.find("\\x1b[2J\\xff\\xfe.app"), std::string::npos) << text;
}

}  // namespace
}  // namespace psl
