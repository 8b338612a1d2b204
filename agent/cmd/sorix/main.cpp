// The sorix program: reads the command line, sets up the log and the one
// sink, then runs the capture as a Windows service when the service control
// manager started it, else as a console program until Ctrl+C (SIGINT) or a
// termination signal.
//
// Exit statuses: 0 for a normal end, the version and help; 2 for a malformed
// command line; 1 for every fatal error after that. A fatal error ends the
// process after its log line; once the sink is open, the sink is closed
// first, so that the records it holds are posted or spooled.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/cmd/sorix/capture.h"
#include "agent/cmd/sorix/decode.h"
#include "agent/cmd/sorix/flags.h"
#include "agent/cmd/sorix/service.h"
#include "agent/cmd/sorix/startup.h"
#include "agent/internal/base/log.h"
#include "agent/internal/svc/dispatcher.h"
#include "agent/internal/sys/eventlog.h"
#include "agent/internal/sys/file.h"
#include "agent/internal/sys/signals.h"
#include "agent/internal/sys/sys.h"

namespace sorix::cmd {
namespace {

// Ends the process without running destructors: after a service stop that
// ran out of time the capture thread may still be using the sink and the
// facility, which must stay valid until the process is gone. Everything
// this program writes goes straight to the OS, so nothing is lost.
[[noreturn]] void exitNow(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

[[noreturn]] void fatal(std::string_view prefix, const base::Error& err) {
  base::Log(std::string(prefix) + err.message());
  exitNow(1);
}

// A fatal error once the sink is open: the records it holds (the
// collector's batch in memory) are posted, or spooled when Windows is
// ending the process, before the exit; the sink's log lines say how many
// went where.
[[noreturn]] void fatalAfterOpen(std::string_view prefix,
                                 const base::Error& err, sink::Sink& out,
                                 bool systemEnding) {
  base::Log(std::string(prefix) + err.message());
  (void)(systemEnding ? out.CloseForShutdown() : out.Close());
  exitNow(1);
}

int sorixMain(int argc, char** argv) {
  initSelfPID(sys::CurrentPID());
  initDosDevices(sys::ReadDosDevices());
  const std::string defaultHost = hostname();

  const std::vector<std::string> cmdline = sys::CommandLine(argc, argv);
  const std::string program = cmdline.empty() ? "" : cmdline[0];
  const std::vector<std::string> args(
      cmdline.begin() + (cmdline.empty() ? 0 : 1), cmdline.end());
  const ParseResult parsed = ParseFlags(args, defaultHost);
  switch (parsed.kind) {
    case ParseResult::Kind::kHelp:
      (void)sys::File::Stderr().Write(Usage(program, defaultHost));
      return 0;
    case ParseResult::Kind::kFailure:
      (void)sys::File::Stderr().Write(parsed.message + "\n" +
                                      Usage(program, defaultHost));
      return 2;
    case ParseResult::Kind::kOptions:
      break;
  }
  const Options& opts = parsed.options;

  if (opts.version) {
    (void)sys::File::Stdout().Write("sorix " + std::string(kVersion) + "\n");
    return 0;
  }

  std::shared_ptr<logFile> logOut;
  if (!opts.logFile.empty()) {
    base::Result<std::shared_ptr<logFile>> f = openLogFile(opts.logFile);
    if (!f) fatal("log file: ", f.error());
    logOut = std::move(*f);
    base::DefaultLogger().SetOutput(logOut);
  } else if (const base::Result<bool> service =
                 svc::SystemDispatcher().IsService();
             service && *service) {
    // A service has no console: without a log file its lines go to the
    // system's log, from the start-up's own on.
    base::DefaultLogger().SetOutput(sys::ServiceLogOutput());
  }

  base::Result<std::unique_ptr<sink::Sink>> opened = openSink(
      opts.sink, opts.file, opts.collectorURL, opts.keyFile, opts.spoolDir);
  if (!opened) fatal("sink: ", opened.error());
  sink::Sink& out = **opened;

  const runOpts ro{opts.host, opts.sink, opts.dryRun, opts.iface};
  // A service closes the sink itself before it reports stopped: the
  // process may be ended at any moment after that report.
  const serviceOutcome served =
      runService([&ro, &out](std::stop_token ctx) { return run(ctx, ro, out); },
                 [&out](bool forShutdown) {
                   (void)(forShutdown ? out.CloseForShutdown() : out.Close());
                 });
  if (served.isService && served.err) {
    // A dispatcher that never ran the service left the sink open; after a
    // run it is closed already, and a second Close does nothing.
    fatalAfterOpen("sorix: ", *served.err, out, false);
  }

  if (!served.isService) {
    std::stop_source ctx;
    sys::SignalWatch signals(ctx);
    base::Result<void> r = run(ctx.get_token(), ro, out);
    // Whether Windows is ending the process within seconds (console
    // closed, logoff, shutdown): the sink then keeps its last batch on the
    // disk rather than post it.
    const bool systemEnding = signals.Received() == sys::EndSignal::kSessionEnd;
    if (!r) fatalAfterOpen("sorix: ", r.error(), out, systemEnding);
    signals.Stop();
    (void)(systemEnding ? out.CloseForShutdown() : out.Close());
  }

  if (logOut) {
    base::DefaultLogger().SetOutput(nullptr);
    (void)logOut->Close();
  }
  exitNow(0);  // not a return: `out` and `ro` must outlive a capture thread
}

}  // namespace
}  // namespace sorix::cmd

int main(int argc, char** argv) {
  sorix::cmd::exitNow(sorix::cmd::sorixMain(argc, argv));
}
