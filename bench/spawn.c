/* The floor of starting a command: for each line read on standard input,
   posix_spawnp the program named by the arguments and wait for it to end.
   bench/run times it the way it times a listener (the line is the event), so
   the row shows what starting the same program costs any process on this
   machine, with no HTTP, no shell and nothing else around it. */
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  char line[64];
  while (fgets(line, sizeof line, stdin)) {
    pid_t pid;
    if (posix_spawnp(&pid, argv[1], NULL, NULL, argv + 1, environ) != 0) return 1;
    int status;
    if (waitpid(pid, &status, 0) < 0) return 1;
  }
  return 0;
}
