// quarn: the command-line client of quarnd. One command per run.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "cli/args.hpp"
#include "cli/commands.hpp"
#include "cli/ipc_client.hpp"
#include "cli/output.hpp"

namespace {

// Runs the one command. When refuse_emit_data returns a refusal, its text goes to standard error
// and the process ends at once with the status the refusal carries.
quarn::Status run_cli(int argc, char** argv) {
  quarn::cli::Cli cli = quarn::cli::parse_cli(argc, argv);
  if (auto refused = quarn::cli::refuse_emit_data(cli)) {
    std::fwrite(refused->err.data(), 1, refused->err.size(), stderr);
    std::fflush(stderr);
    std::_Exit(refused->status);
  }
  auto socket = quarn::cli::cli_socket_path();
  return quarn::cli::run_command(socket, cli);
}

}  // namespace

int main(int argc, char** argv) {
  // Ignored so that writing to a closed pipe or socket fails with an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  quarn::Status status = run_cli(argc, argv);
  // _Exit skips stdio's flushing at exit, so both streams are flushed by hand before it.
  std::fflush(stdout);
  int code = 0;
  if (!status) {
    std::string report = quarn::cli::format_error_report(status.error());
    std::fwrite(report.data(), 1, report.size(), stderr);
    code = 1;
  }
  std::fflush(stderr);
  std::_Exit(code);
}
