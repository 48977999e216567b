/* What the disk asks for one save of a state file, with nothing of the
   dispatcher around it: the same bytes, saved the way the dispatcher saves
   them (a fixed temporary beside the file, opened with O_TRUNC and given
   its mode, one write, fsync, close, rename over the file, fsync of the
   directory), `count` times, each over the last. One save more comes first,
   untimed: the dispatcher's save replaces a file that the one before it
   wrote and synced (its blocks allocated, so the rename frees them), not a
   copy still in the page cache. Prints the milliseconds of each timed save,
   one a line.
   Built by bench/depth with cc.

     save_floor SOURCE TARGET COUNT */
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static int fail(const char* what, const char* path) {
  perror(path);
  fprintf(stderr, "save_floor: %s failed\n", what);
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: save_floor SOURCE TARGET COUNT\n");
    return 2;
  }
  const char* target = argv[2];
  const int count = atoi(argv[3]);

  /* The dispatcher has the text in memory before it saves: so does this. */
  int in = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail("open", argv[1]);
  struct stat st;
  if (fstat(in, &st) != 0) return fail("stat", argv[1]);
  size_t size = (size_t)st.st_size;
  char* data = malloc(size ? size : 1);
  if (data == NULL) return fail("malloc", argv[1]);
  for (size_t got = 0; got < size;) {
    ssize_t n = read(in, data + got, size - got);
    if (n <= 0) return fail("read", argv[1]);
    got += (size_t)n;
  }
  close(in);

  char temp[4096];
  snprintf(temp, sizeof temp, "%s.tmp", target);
  char dir_buf[4096];
  snprintf(dir_buf, sizeof dir_buf, "%s", target);
  const char* dir = dirname(dir_buf);

  for (int i = -1; i < count; i++) {
    double start = now_ms();
    int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail("open", temp);
    if (fchmod(fd, 0600) != 0) return fail("fchmod", temp);
    for (size_t done = 0; done < size;) {
      ssize_t n = write(fd, data + done, size - done);
      if (n < 0) return fail("write", temp);
      done += (size_t)n;
    }
    if (fsync(fd) != 0) return fail("fsync", temp);
    if (close(fd) != 0) return fail("close", temp);
    if (rename(temp, target) != 0) return fail("rename", temp);
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return fail("open", dir);
    fsync(dfd);
    close(dfd);
    if (i >= 0) printf("%.3f\n", now_ms() - start);
  }
  free(data);
  return 0;
}
