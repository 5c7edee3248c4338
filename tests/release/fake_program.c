/* A stand-in for the program in the installer's tests: one binary copied
 * into each tree, told what it is by the files of its tree.
 *
 *   <tree>/fake/version     the version it says in its start line
 *   <tree>/fake/behaviour   "run": writes the start line, then runs until
 *                           SIGTERM ends it with exit code 0;
 *                           "crash": ends with exit code 3 before its start line;
 *                           "hand-over": ends with exit code 0 before it, as a
 *                           second start that hands over to a running copy
 *
 * Each start is noted in $HOME/starts.txt as "<version> <own path> <pid>". */

#define _GNU_SOURCE
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static void read_word(const char* tree, const char* name, char* out, size_t size) {
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s/fake/%s", tree, name);
    out[0] = '\0';
    FILE* f = fopen(path, "r");
    if (!f) return;
    if (fgets(out, (int)size, f)) out[strcspn(out, "\n")] = '\0';
    fclose(f);
}

static void make_folders(char* path) {
    for (char* p = path + 1; *p; ++p) {
        if (*p != '/') continue;
        *p = '\0';
        mkdir(path, 0700);
        *p = '/';
    }
}

static void on_term(int signal_number) {
    (void)signal_number;
    _exit(0);
}

int main(void) {
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return 4;
    self[length] = '\0';
    char tree[PATH_MAX];
    snprintf(tree, sizeof tree, "%s", self);
    for (int up = 0; up < 2; ++up) *strrchr(tree, '/') = '\0';

    char version[64], behaviour[64];
    read_word(tree, "version", version, sizeof version);
    read_word(tree, "behaviour", behaviour, sizeof behaviour);

    const char* home = getenv("HOME");
    char starts[PATH_MAX];
    snprintf(starts, sizeof starts, "%s/starts.txt", home ? home : "/tmp");
    FILE* f = fopen(starts, "a");
    if (f) {
        fprintf(f, "%s %s %d\n", version, self, (int)getpid());
        fclose(f);
    }
    if (strcmp(behaviour, "crash") == 0) return 3;
    if (strcmp(behaviour, "hand-over") == 0) return 0;

    signal(SIGTERM, on_term);
    const char* state = getenv("XDG_STATE_HOME");
    char log[PATH_MAX];
    snprintf(log, sizeof log, "%s/com.tolvek.desktop/logs/wrapper.log", state ? state : "/tmp");
    make_folders(log);
    f = fopen(log, "a");
    if (f) {
        char stamp[32];
        time_t now = time(NULL);
        strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", gmtime(&now));
        fprintf(f, "%s start: Tolvek %s (pid %d)\n", stamp, version, (int)getpid());
        fclose(f);
    }
    for (;;) pause();
}
