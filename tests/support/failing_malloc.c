/* A preloaded allocator for tests that fail one allocation of a program on purpose.
 *
 *   VORL_FAIL_ALLOCATION=n       the n-th allocation (counted from 0) made once main has
 *                                started returns null; every other one succeeds
 *   VORL_ALLOCATION_COUNT=path   at exit, the number of allocations made since main started
 *                                is written to path as decimal text
 *
 * malloc, calloc, realloc, aligned_alloc, posix_memalign and memalign are counted (operator
 * new allocates through malloc). Allocations made before main, by the loader and the
 * runtimes' start-up, are neither counted nor failed: the program cannot answer for them. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *block, size_t size);
extern void *__libc_memalign(size_t alignment, size_t size);

static atomic_int g_counting;        /* set once main starts */
static atomic_llong g_allocations;   /* counted since then */
static long long g_fail_at = -1;     /* the allocation to fail, or -1 */
static const char *g_count_path;

/* True when this allocation is the one to fail. */
static int refuse(void) {
    if (!atomic_load(&g_counting)) return 0;
    const long long n = atomic_fetch_add(&g_allocations, 1);
    return n == g_fail_at;
}

void *malloc(size_t size) {
    if (refuse()) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size) {
    if (refuse()) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_calloc(count, size);
}

void *realloc(void *block, size_t size) {
    if (refuse()) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_realloc(block, size);
}

void *memalign(size_t alignment, size_t size) {
    if (refuse()) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void **block, size_t alignment, size_t size) {
    void *p = memalign(alignment, size);
    if (!p) return ENOMEM;
    *block = p;
    return 0;
}

static void write_count(void) {
    if (!g_count_path) return;
    atomic_store(&g_counting, 0);
    char text[32];
    const int length = snprintf(text, sizeof text, "%lld\n", (long long)atomic_load(&g_allocations));
    const int fd = open(g_count_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    if (write(fd, text, (size_t)length) != length) {
        /* the test notices the missing count */
    }
    close(fd);
}

typedef int (*main_function)(int, char **, char **);
static main_function g_main;

static int counted_main(int argc, char **argv, char **envp) {
    const char *fail = getenv("VORL_FAIL_ALLOCATION");
    g_fail_at = fail ? atoll(fail) : -1;
    g_count_path = getenv("VORL_ALLOCATION_COUNT");
    atexit(write_count); /* registered before counting starts: it cannot be refused */
    atomic_store(&g_counting, 1);
    return g_main(argc, argv, envp);
}

/* The C runtime's entry hands main to this function; it gets counted_main instead. */
int __libc_start_main(main_function main_fn, int argc, char **argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void *stack_end) {
    typedef int (*start_function)(main_function, int, char **, void (*)(void), void (*)(void), void (*)(void),
                                  void *);
    start_function real_start = (start_function)dlsym(RTLD_NEXT, "__libc_start_main");
    g_main = main_fn;
    return real_start(counted_main, argc, argv, init, fini, rtld_fini, stack_end);
}
