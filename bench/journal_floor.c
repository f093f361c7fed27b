// The floor of a statement on the disk it runs on: the system calls an INSERT
// cannot do without, timed in a loop of plain C with nothing else around them.
//
// An INSERT must hold its text in logging.txt while it runs and leave the file
// empty afterwards (pwrite at offset 0, ftruncate to 0), and must append the
// row to its table's three files: one zero byte to .delete, the values to
// .data, and the index record (row ID plus a start/end pair per stored column,
// 8 + 16k bytes) to .index. Those five calls, in the engine's order, are the
// floor that bench/run_bench.py sets INSERT through Kestrune.execute against.
//
// The floor is a plain loop of exactly those five calls: the four files are
// opened once for the program, and every statement's text, values and index
// record are built before the clock starts, so nothing but the system calls
// is timed.
//
//   journal_floor                      human-readable figures: the floor and
//                                      its parts (journal alone, one append,
//                                      a stat for comparison)
//   journal_floor --insert N K PASSES  the floor only, as one JSON line: N
//                                      statements of K stored columns, the
//                                      median of PASSES passes
//
// Both write their files in the working directory, which should be on the
// disk being measured. Build with: cc -O2 bench/journal_floor.c -o journal_floor
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { WARMUP = 200, MAX_TEXT = 256, MAX_COLUMNS = 64 };

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

static void fail(const char* what) {
    perror(what);
    exit(1);
}

static int create(const char* path) {
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail(path);
    return fd;
}

static void must(int ok, const char* what) {
    if (!ok) fail(what);
}

// The text and values of statement i, shaped like the benchmark's INSERTs:
// "INSERT INTO t (name, age) VALUES ('n<i>', <age>);" storing "<age>n<i>".
// Columns past the first two repeat the name.
static size_t statement(int i, int columns, char* text, char* values, size_t* ends) {
    const int age = (i * 37) % 100;
    snprintf(text, MAX_TEXT, "INSERT INTO t (name, age) VALUES ('n%d', %d);", i + 1, age);
    size_t length = (size_t)snprintf(values, MAX_TEXT, "%d", age);
    ends[0] = length;
    for (int c = 1; c < columns; ++c) {
        length += (size_t)snprintf(values + length, MAX_TEXT - length, "n%d", i + 1);
        ends[c] = length;
    }
    return length;
}

static void put64(unsigned char* out, int64_t v) {
    for (int b = 0; b < 8; ++b) out[b] = (unsigned char)((uint64_t)v >> (8 * b));
}

// The four files of the floor, opened once for the whole program.
struct files {
    int journal, index, data, flags;
    off_t data_end, index_end;
    int64_t next_id;
};

static struct files open_files(void) {
    struct files f = {create("logging.txt"), create("t.index"), create("t.data"), create("t.delete"), 0, 0, 1};
    return f;
}

// One statement's bytes, built before the timed loop.
struct prepared {
    char text[MAX_TEXT];
    size_t text_length;
    char values[MAX_TEXT];
    size_t values_length;
    unsigned char record[8 + 16 * MAX_COLUMNS];
};

// One pass of n statements (after WARMUP untimed ones), appending to the
// files where the last pass stopped; seconds. The timed loop is the five
// system calls and nothing else: texts, values and records are built first.
static double insert_pass(struct files* f, int n, int columns) {
    const size_t record_length = 8 + 16 * (size_t)columns;
    const int total = WARMUP + n;
    struct prepared* all = malloc(sizeof *all * (size_t)total);
    if (!all) fail("malloc");
    size_t ends[MAX_COLUMNS];
    off_t data_end = f->data_end;
    for (int i = 0; i < total; ++i) {
        struct prepared* p = &all[i];
        p->values_length = statement(i, columns, p->text, p->values, ends);
        p->text_length = strlen(p->text);
        put64(p->record, f->next_id + i);
        for (int c = 0; c < columns; ++c) {
            put64(p->record + 8 + 16 * c, data_end + (c ? (off_t)ends[c - 1] : 0));
            put64(p->record + 16 + 16 * c, data_end + (off_t)ends[c]);
        }
        data_end += (off_t)p->values_length;
    }
    const char live = 0;
    double start = 0;
    for (int i = 0; i < total; ++i) {
        if (i == WARMUP) start = now();
        const struct prepared* p = &all[i];
        must(pwrite(f->journal, p->text, p->text_length, 0) == (ssize_t)p->text_length, "journal pwrite");
        must(pwrite(f->flags, &live, 1, f->next_id - 1) == 1, "delete pwrite");
        must(pwrite(f->data, p->values, p->values_length, f->data_end) == (ssize_t)p->values_length,
             "data pwrite");
        must(pwrite(f->index, p->record, record_length, f->index_end) == (ssize_t)record_length, "index pwrite");
        must(ftruncate(f->journal, 0) == 0, "journal ftruncate");
        f->data_end += (off_t)p->values_length;
        f->index_end += (off_t)record_length;
        f->next_id += 1;
    }
    const double seconds = now() - start;
    free(all);
    return seconds;
}

static int by_value(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

static int insert_floor(int n, int columns, int passes) {
    if (n <= 0 || columns <= 0 || columns > MAX_COLUMNS || passes <= 0 || passes > 99) {
        fprintf(stderr, "journal_floor --insert N K PASSES: N > 0, 0 < K <= %d, 0 < PASSES < 100\n",
                MAX_COLUMNS);
        return 2;
    }
    double seconds[99];
    struct files f = open_files();
    for (int p = 0; p < passes; ++p) seconds[p] = insert_pass(&f, n, columns);
    qsort(seconds, (size_t)passes, sizeof seconds[0], by_value);
    printf("{\"statements\": %d, \"columns\": %d, \"passes\": %d, \"floor_s\": %.9f, "
           "\"fastest_s\": %.9f, \"slowest_s\": %.9f}\n",
           n, columns, passes, seconds[passes / 2], seconds[0], seconds[passes - 1]);
    return 0;
}

static void parts(void) {
    const char* txt = "INSERT INTO t (name, age) VALUES ('n12345', 42);";
    const size_t n = strlen(txt);
    const int N = 20000;
    const int fd = create("jtest.txt");
    double t = now();
    for (int i = 0; i < N; i++) {
        must(pwrite(fd, txt, n, 0) == (ssize_t)n, "pwrite");
        must(ftruncate(fd, 0) == 0, "ftruncate");
    }
    printf("journal: pwrite + ftruncate to 0   %6.2f us\n", (now() - t) / N * 1e6);
    t = now();
    for (int i = 0; i < N; i++) must(pwrite(fd, txt, n, 0) == (ssize_t)n, "pwrite");
    printf("pwrite over the same bytes         %6.2f us\n", (now() - t) / N * 1e6);
    must(ftruncate(fd, 0) == 0, "ftruncate");
    struct stat st;
    t = now();
    for (int i = 0; i < N; i++) must(stat("jtest.txt", &st) == 0, "stat");
    printf("stat of a name                     %6.2f us\n", (now() - t) / N * 1e6);
    const int d = create("d.bin");
    off_t o = 0;
    t = now();
    for (int i = 0; i < N; i++) {
        must(pwrite(d, txt, 20, o) == 20, "pwrite");
        o += 20;
    }
    printf("append pwrite (20 bytes)           %6.2f us\n", (now() - t) / N * 1e6);
    close(fd);
    close(d);
    unlink("jtest.txt");
    unlink("d.bin");
    struct files f = open_files();
    printf("INSERT floor (the five calls, k=2) %6.2f us\n", insert_pass(&f, N, 2) / N * 1e6);
}

int main(int argc, char** argv) {
    if (argc == 5 && strcmp(argv[1], "--insert") == 0)
        return insert_floor(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]));
    if (argc != 1) {
        fprintf(stderr, "usage: journal_floor [--insert N K PASSES]\n");
        return 2;
    }
    parts();
    return 0;
}
