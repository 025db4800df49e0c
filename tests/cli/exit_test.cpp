// Runs a program that calls parse_args the way the server's entry does, and checks the exit
// status and the exact bytes on standard output and standard error.
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "marvolin-infer/src/cli/args.h"

extern char** environ;

namespace marvolin::cli {
namespace {

struct ProbeRun {
  // Stays -1 when a pipe or the spawn fails, or when the child does not exit normally; no real
  // exit status has that value.
  int status = -1;
  std::string out, err;
};

ProbeRun run_probe(std::vector<std::string> args) {
  ProbeRun run;
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
  // The insertion must come before the loop below, which stores pointers into these strings;
  // growing the vector afterwards could leave them dangling.
  args.insert(args.begin(), CLI_PROBE_PATH);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, CLI_PROBE_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its write ends before reading, or the pipes would never report their
  // end after the child exits.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc == 0) {
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open_fds = 2;
    // Both pipes are read together, so the child cannot block on a full one while the parent waits
    // on the other. The ten seconds limit each wait for output, not the whole run.
    while (open_fds > 0 && poll(fds, 2, 10000) > 0) {
      for (int i = 0; i < 2; ++i) {
        // Any event counts, not just POLLIN, since a closed pipe may report only POLLHUP. The read
        // then returns 0, and fd becomes -1, which poll ignores.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<std::size_t>(n));
        } else {
          fds[i].fd = -1;
          --open_fds;
        }
      }
    }
    int wstatus = 0;
    if (waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  return run;
}

TEST(ParseArgsExit, HelpGoesToStdoutWithAnExtraLineFeed) {
  // In the second list --help wins over both the bad --listen value before it and the unknown
  // argument after it.
  for (auto args : {std::vector<std::string>{"-h"}, {"--listen", "nonsense", "--help", "--bogus"}}) {
    ProbeRun run = run_probe(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, std::string(HELP_TEXT) + "\n");
    EXPECT_EQ(run.err, "");
  }
}

TEST(ParseArgsExit, ErrorsEndWithStatusTwoAndOneLineOnStderr) {
  const std::string help(HELP_TEXT);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Here --bogus precedes -h and wins. The third case also has a bad address, yet only the missing
  // models are reported. The first two errors carry the help text, the last two do not.
  const Case cases[] = {
      {{"--bogus", "-h"}, "marvolin-infer: unknown argument \"--bogus\"\n\n" + help + "\n"},
      {{"--listen"}, "marvolin-infer: --listen requires a value\n\n" + help + "\n"},
      {{"--no-embed", "--no-rerank", "--listen", "x"},
       "marvolin-infer: nothing to serve: --no-embed and --no-rerank together leave no model\n"},
      {{"--listen", "localhost:50055"},
       "marvolin-infer: --listen \"localhost:50055\": invalid socket address syntax\n"},
  };
  for (const auto& c : cases) {
    ProbeRun run = run_probe(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(ParseArgsExit, ParsedArgumentsReachTheCaller) {
  // An empty --models-dir value is accepted as given, and the embedding model, not named here,
  // shows its default.
  ProbeRun run = run_probe({"--listen", "[::1]:7000", "--no-rerank", "--models-dir", ""});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "listen=[::1]:7000 models_dir= embed=thenlper/gte-small rerank=-\n");
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace marvolin::cli
