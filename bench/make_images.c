// Makes the benchmark's work item: a disc-sized source image and a target derived from it.
//
// usage: make_images SEED SOURCE TARGET [SIZE]
//
// The source is a run of files, each starting on a 2048-byte sector, with zero padding between
// them and zeros after the last one up to SIZE. A file holds either pseudo-random bytes or
// text-like, compressible words. The target holds the same files in the same order, except that
// about 3 % of them are rewritten with new contents and grown, so everything after each of them
// sits at a later offset. Rewritten text takes its words from another vocabulary, as a
// translation would. Both images are exactly SIZE bytes, and both depend on SEED alone.
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kSector = 2048, kBufSize = 4 << 20, kWords = 512 };

static const uint64_t kDefaultSize = 3207659520ULL;

static uint64_t splitmix(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// xoshiro256** for the bulk bytes: several GB/s on one core.
typedef struct {
  uint64_t s[4];
} Rng;

static Rng seeded(uint64_t seed) {
  Rng rng;
  for (int i = 0; i < 4; ++i) rng.s[i] = splitmix(&seed);
  return rng;
}

static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

static uint64_t next(Rng* rng) {
  uint64_t* s = rng->s;
  uint64_t result = rotl(s[1] * 5, 7) * 9;
  uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = rotl(s[3], 45);
  return result;
}

static uint64_t below(Rng* rng, uint64_t n) { return next(rng) % n; }

typedef struct {
  uint64_t size;      // in the source
  uint64_t new_size;  // in the target; equal to size unless rewritten
  uint64_t seed;      // of the source contents
  uint64_t new_seed;  // of the rewritten contents
  uint32_t gap;       // zero sectors after the file, besides its last sector's tail
  int text;           // text-like rather than random bytes
  int rewritten;
} File;

typedef struct {
  File* files;
  size_t count;
} Layout;

static uint64_t sectors(uint64_t bytes) { return (bytes + kSector - 1) / kSector; }

static uint64_t extent(const File* f, uint64_t size) { return (sectors(size) + f->gap) * kSector; }

// Files until the source is about 94 % full; sizes spread evenly on a log scale from 16 KiB to
// 16 MiB; about a third of them text-like; about 3 % rewritten and grown by 5 to 50 %.
static Layout plan(uint64_t seed, uint64_t image_size) {
  Rng rng = seeded(seed);
  Layout layout = {NULL, 0};
  size_t capacity = 0;
  uint64_t used = 0, grown = 0;
  uint64_t budget = image_size / 100 * 94;
  for (;;) {
    File f;
    memset(&f, 0, sizeof f);
    int shift = 14 + (int)below(&rng, 10);
    f.size = (1ULL << shift) + below(&rng, 1ULL << shift);
    f.gap = (uint32_t)below(&rng, 9);
    f.text = below(&rng, 3) == 0;
    f.seed = next(&rng);
    f.new_seed = next(&rng);
    f.new_size = f.size;
    if (below(&rng, 100) < 3) {
      f.rewritten = 1;
      f.new_size = f.size + f.size * (5 + below(&rng, 46)) / 100;
    }
    if (used + extent(&f, f.size) > budget) break;
    if (layout.count == capacity) {
      capacity = capacity ? capacity * 2 : 1024;
      layout.files = realloc(layout.files, capacity * sizeof(File));
      if (layout.files == NULL) abort();
    }
    layout.files[layout.count++] = f;
    used += extent(&f, f.size);
    grown += extent(&f, f.new_size);
  }
  if (grown > image_size) {
    fprintf(stderr, "make_images: target would not fit in %" PRIu64 " bytes\n", image_size);
    exit(1);
  }
  return layout;
}

// An output file written through a large buffer.
typedef struct {
  int fd;
  const char* name;
  unsigned char* buf;
  size_t fill;
  uint64_t written;
} Sink;

static void flush(Sink* sink) {
  size_t done = 0;
  while (done < sink->fill) {
    ssize_t n = write(sink->fd, sink->buf + done, sink->fill - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fprintf(stderr, "make_images: write %s: %s\n", sink->name, strerror(errno));
      exit(1);
    }
    done += (size_t)n;
  }
  sink->written += sink->fill;
  sink->fill = 0;
}

static unsigned char* room(Sink* sink, size_t* len) {
  if (sink->fill == kBufSize) flush(sink);
  *len = kBufSize - sink->fill;
  return sink->buf + sink->fill;
}

static void zeros(Sink* sink, uint64_t count) {
  while (count > 0) {
    size_t len;
    unsigned char* p = room(sink, &len);
    if (len > count) len = (size_t)count;
    memset(p, 0, len);
    sink->fill += len;
    count -= len;
  }
}

static void random_bytes(Sink* sink, Rng* rng, uint64_t count) {
  while (count > 0) {
    size_t len;
    unsigned char* p = room(sink, &len);
    if (len > count) len = (size_t)count;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
      uint64_t v = next(rng);
      memcpy(p + i, &v, 8);
    }
    if (i < len) {
      uint64_t v = next(rng);
      memcpy(p + i, &v, len - i);
    }
    sink->fill += len;
    count -= len;
  }
}

// A vocabulary shared by every text-like file, as a game's script files would share one.
typedef struct {
  char text[kWords][12];
  unsigned char len[kWords];
} Vocabulary;

static void make_vocabulary(Vocabulary* v, uint64_t seed) {
  Rng rng = seeded(seed ^ 0x5745524453ULL);
  for (int w = 0; w < kWords; ++w) {
    int len = 2 + (int)below(&rng, 9);
    for (int i = 0; i < len; ++i) v->text[w][i] = (char)('a' + below(&rng, 26));
    v->text[w][len] = below(&rng, 12) == 0 ? '\n' : ' ';
    v->len[w] = (unsigned char)(len + 1);
  }
}

static void text_bytes(Sink* sink, Rng* rng, const Vocabulary* v, uint64_t count) {
  uint64_t bits = 0;
  int left = 0;
  while (count > 0) {
    size_t len;
    unsigned char* p = room(sink, &len);
    if (len > count) len = (size_t)count;
    size_t i = 0;
    while (i < len) {
      if (left < 9) {
        bits = next(rng);
        left = 63;
      }
      unsigned w = (unsigned)(bits & (kWords - 1));
      bits >>= 9;
      left -= 9;
      size_t n = v->len[w];
      if (n > len - i) n = len - i;
      memcpy(p + i, v->text[w], n);
      i += n;
    }
    sink->fill += len;
    count -= len;
  }
}

static void contents(Sink* sink, const Vocabulary* v, uint64_t seed, int text, uint64_t size) {
  Rng rng = seeded(seed);
  if (text) {
    text_bytes(sink, &rng, v, size);
  } else {
    random_bytes(sink, &rng, size);
  }
}

static void emit(Sink* sink, const Vocabulary v[2], const File* f, int target) {
  int fresh = target && f->rewritten;
  uint64_t size = fresh ? f->new_size : f->size;
  contents(sink, &v[fresh], fresh ? f->new_seed : f->seed, f->text, size);
  zeros(sink, extent(f, size) - size);
}

static Sink open_sink(const char* name) {
  Sink sink = {open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644), name, malloc(kBufSize), 0, 0};
  if (sink.fd < 0 || sink.buf == NULL) {
    fprintf(stderr, "make_images: %s: %s\n", name, strerror(errno));
    exit(1);
  }
  return sink;
}

static void close_sink(Sink* sink, uint64_t image_size) {
  zeros(sink, image_size - sink->written - sink->fill);
  flush(sink);
  if (close(sink->fd) != 0) {
    fprintf(stderr, "make_images: close %s: %s\n", sink->name, strerror(errno));
    exit(1);
  }
  free(sink->buf);
}

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    fprintf(stderr, "usage: make_images SEED SOURCE TARGET [SIZE]\n");
    return 2;
  }
  uint64_t seed = strtoull(argv[1], NULL, 0);
  uint64_t image_size = argc == 5 ? strtoull(argv[4], NULL, 0) : kDefaultSize;
  Layout layout = plan(seed, image_size);
  static Vocabulary vocabulary[2];  // the original's words, and the translation's
  make_vocabulary(&vocabulary[0], seed);
  make_vocabulary(&vocabulary[1], ~seed);

  size_t rewritten = 0, text = 0;
  for (size_t i = 0; i < layout.count; ++i) {
    rewritten += layout.files[i].rewritten != 0;
    text += layout.files[i].text != 0;
  }
  for (int target = 0; target <= 1; ++target) {
    Sink sink = open_sink(argv[2 + target]);
    for (size_t i = 0; i < layout.count; ++i) emit(&sink, vocabulary, &layout.files[i], target);
    close_sink(&sink, image_size);
  }
  printf("%zu files (%zu text-like), %zu rewritten and grown\n", layout.count, text, rewritten);
  free(layout.files);
  return 0;
}
