/* Writes the wall clock, as seconds.microseconds and a line feed, to the file
   named by its argument, as its first action: the moment a command started.
   Built statically by bench/run so that no dynamic loading comes first. */
#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  if (argc < 2) return 2;
  char line[64];
  int n = snprintf(line, sizeof line, "%lld.%06ld\n", (long long)now.tv_sec, now.tv_nsec / 1000);
  int fd = open(argv[1], O_WRONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  return write(fd, line, (size_t)n) == n ? 0 : 1;
}
