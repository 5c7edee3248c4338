#!/bin/sh
# Tolvek's installer for Linux on x86-64: a per-user install of the program
# tree that follows this script, a gzip'd tar archive of what the install
# rules install (bin/tolvek, share/...).
#
#   <installer>
#       installs this version for the current user and starts it
#   <installer> --passive --target <program> --pid <pid>
#       as the program's updater starts it (--quiet and --basic-ui alike):
#       waits for that process to end, puts this version in the place of the
#       program and starts it; on any failure, and when it is ended by TERM,
#       HUP or INT, the old version stays, or is put back, and is started
#       again, and the program is told why (update-failed, below)
#
# A per-user install, under the XDG data folder (~/.local/share):
#   tolvek-desktop/<version>/   an installed tree
#   tolvek-desktop/current      a symbolic link to the tree in use; the switch
#                               to another version is one rename of it, so a
#                               crash at any point leaves one complete version
#   tolvek-desktop/.install.lock
#                               the install's lock (flock): every copy of the
#                               install holds it shared while it runs and waits
#                               for it when it starts; the installer holds it
#                               exclusively from the old program's end until the
#                               new version is in use. The updater hands it over
#                               as descriptor 3.
#   applications/, icons/, ...  links to current/share/...: the launcher, the
#                               icons and the rest of the tree's share folder
# What it does goes to installer.log beside the program's own log; a failed
# update leaves its version and reason in com.tolvek.desktop/update-failed in
# the data folder, which the program that starts next reads and removes.
# Whatever an interrupted run left (a half-unpacked tree, a tree no longer in
# use, an installer's folder) goes at the next run, once no process uses it.

VERSION='@VERSION@'
PAYLOAD_OFFSET=@PAYLOAD_OFFSET@
PAYLOAD_SIZE=@PAYLOAD_SIZE@
PAYLOAD_SHA256=@PAYLOAD_SHA256@

PRODUCT=Tolvek
APP_ID=com.tolvek.desktop
PROGRAM=tolvek
PREFIX_NAME=tolvek-desktop
# Seconds that the old program has to end, and the new one to say it started.
EXIT_WAIT=30
START_WAIT=120

set -u
umask 022
export LC_ALL=C
NL='
'

# ---- Log -----------------------------------------------------------------------

# An absolute XDG folder from the environment, or the default under HOME.
xdg_folder() {
    case ${1:-} in
        /*) printf '%s\n' "$1" ;;
        *) printf '%s\n' "${HOME%/}$2" ;;
    esac
}

DATA_HOME=$(xdg_folder "${XDG_DATA_HOME:-}" /.local/share)
STATE_HOME=$(xdg_folder "${XDG_STATE_HOME:-}" /.local/state)
LOG_DIR=$STATE_HOME/$APP_ID/logs
LOG=$LOG_DIR/installer.log
PROGRAM_LOG=$LOG_DIR/wrapper.log
PREFIX=$DATA_HOME/$PREFIX_NAME
LOCK=$PREFIX/.install.lock
APP_DATA=$DATA_HOME/$APP_ID

# What the run has done so far: waiting (for the old program), unpacking,
# switched (the new version is in use) or started (the new version runs).
PHASE=waiting
UPDATING=
TARGET_PID=
OLD_TREE=
OLD_NAME=
NEW_TREE=
UNPACK_PID=
SWITCHED=
OLD_FILES=
NEW_FILES=

# One line to standard error and to the log; past 1 MiB the log starts anew
# beside its older self, like the program's.
log() {
    printf 'installer: %s\n' "$*" >&2
    if [ ! -d "$LOG_DIR" ]; then
        { mkdir -p "$STATE_HOME" && (umask 077 && mkdir -p "$LOG_DIR"); } 2>/dev/null || return 0
    fi
    if [ -f "$LOG" ] && [ "$(wc -c <"$LOG")" -gt 1048576 ]; then
        mv -f "$LOG" "$LOG_DIR/installer.1.log" 2>/dev/null
    fi
    (umask 077 && printf '%s %s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$*" >>"$LOG") 2>/dev/null
    return 0
}

usage() {
    printf 'usage: %s [--passive|--quiet|--basic-ui --target PROGRAM --pid PID]\n' "$0" >&2
    exit 2
}

# For the program that starts next: which version failed to install, and why,
# in one line each. Only for an update, which the program asked for.
record_failure() {
    [ -n "$UPDATING" ] || return 0
    {
        (umask 077 && mkdir -p "$APP_DATA") &&
            record=$(mktemp "$APP_DATA/.update-failed-XXXXXX") &&
            printf '%s\n%s\n' "$VERSION" "$(printf '%s' "$1" | tr '\n' ' ')" >"$record" &&
            mv -f "$record" "$APP_DATA/update-failed"
    } 2>/dev/null || {
        [ -n "${record:-}" ] && rm -f "$record"
        log "the program could not be told why (the data folder $APP_DATA cannot be written)"
    }
    return 0
}

# ---- Processes -------------------------------------------------------------------

# Two paths name one file (after links).
same_file() {
    [ -e "$1" ] && [ "$(stat -L -c %d:%i "$1" 2>/dev/null)" = "$(stat -L -c %d:%i "$2" 2>/dev/null)" ]
}

# Alive, and not a zombie.
is_running() {
    [ -r "/proc/$1/stat" ] || return 1
    state=$(sed -e 's/^.*) //' -e 's/ .*//' "/proc/$1/stat" 2>/dev/null) || return 1
    [ -n "$state" ] && [ "$state" != Z ]
}

# Waits until the process has ended, or runs something else than the program.
wait_for_exit() {
    waited=0
    while is_running "$1" && [ "$(readlink "/proc/$1/exe" 2>/dev/null)" = "$2" ]; do
        if [ "$waited" -ge $((EXIT_WAIT * 10)) ]; then
            return 1
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
    return 0
}

# Every path that a process of this user runs, maps, holds open or works in,
# one a line, as /proc gives them (real paths).
paths_in_use() {
    {
        find /proc/[0-9]*/exe /proc/[0-9]*/cwd /proc/[0-9]*/fd/ -maxdepth 1 -type l -printf '%l\n'
        cat /proc/[0-9]*/maps | awk 'NF >= 6 { sub(/^([^ ]+ +){5}/, ""); print }'
    } 2>/dev/null | sort -u
}

# Whether a path of the list (paths_in_use) is the folder or below it.
used_below() {
    printf '%s\n' "$1" | FOLDER=$2 awk '
        BEGIN { folder = ENVIRON["FOLDER"] }
        $0 == folder || index($0, folder "/") == 1 { found = 1; exit }
        END { exit !found }'
}

# The processes that run a program of the install, as "<pid> <program>" lines.
install_processes() {
    real_prefix=$(readlink -f "$PREFIX" 2>/dev/null) || return 0
    for exe in /proc/[0-9]*/exe; do
        program=$(readlink "$exe" 2>/dev/null) || continue
        case $program in
            "$real_prefix"/*)
                pid=${exe#/proc/}
                printf '%s %s\n' "${pid%/exe}" "$program"
                ;;
        esac
    done
}

# Some process runs a program of the install.
install_in_use() {
    [ -n "$(install_processes)" ]
}

# Takes the install's lock exclusively, waiting up to the seconds given (0:
# not at all). The updater hands it over already taken, as descriptor 3.
take_lock() {
    mkdir -p "$PREFIX" || return 1
    if ! command -v flock >/dev/null 2>&1; then
        log "flock (util-linux) is missing: the install is changed without its lock"
        return 0
    fi
    if [ "$(readlink "/proc/$$/fd/3" 2>/dev/null)" != "$(readlink -f "$LOCK" 2>/dev/null)" ]; then
        exec 3<>"$LOCK" || return 1
    fi
    if [ "$1" -gt 0 ]; then
        flock -x -w "$1" 3 || return 1
    else
        flock -x -n 3 || return 1
    fi
    return 0
}

# Lets the starts of the program go on; no program started later inherits it.
release_lock() {
    exec 3>&-
}

# Starts the program of the install in use, on its own; sets STARTED_PID.
start_program() {
    release_lock
    "$PREFIX/current/bin/$PROGRAM" </dev/null >/dev/null 2>&1 &
    STARTED_PID=$!
}

# Whether the program just started says so in its log (its start line), has
# handed its start to a copy that runs already (exit code 0), or still runs
# when the time is up: false when it failed before its start line. Sets
# FAILURE when it failed.
program_started() {
    line=" start: $PRODUCT $1 (pid $STARTED_PID)"
    waited=0
    while [ "$waited" -lt $((START_WAIT * 10)) ]; do
        if [ -f "$PROGRAM_LOG" ] && grep -qF -- "$line" "$PROGRAM_LOG" 2>/dev/null; then
            log "started $PRODUCT $1 (pid $STARTED_PID)"
            return 0
        fi
        if ! is_running "$STARTED_PID"; then
            wait "$STARTED_PID"
            status=$?
            if grep -qF -- "$line" "$PROGRAM_LOG" 2>/dev/null; then
                log "started $PRODUCT $1 (pid $STARTED_PID), which has ended since"
                return 0
            fi
            if [ "$status" -eq 0 ]; then
                log "$PRODUCT $1 handed its start to the copy that runs:" \
                    "$(install_processes | tr '\n' ' ')"
                return 0
            fi
            FAILURE="$PRODUCT $1 (pid $STARTED_PID) ended with exit code $status before it started"
            log "$FAILURE"
            return 1
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
    log "$PRODUCT $1 (pid $STARTED_PID) runs but has not written its start line within $START_WAIT s"
    return 0
}

# ---- The tree ---------------------------------------------------------------------

# The launcher's Exec argument for a path: '%' doubled; quoted when it holds a
# reserved character, with '"', '`', '$' and '\' escaped inside the quotes;
# then the entry's own escape for the backslashes.
exec_argument() {
    arg=$(printf '%s' "$1" | sed 's/%/%%/g')
    case $arg in
        *[[:space:]\"\'\\\>\<~\|\&\;\$\*\?\#\(\)\`]*)
            arg=\"$(printf '%s' "$arg" | sed 's/[\\"`$]/\\&/g')\"
            ;;
    esac
    printf '%s' "$arg" | sed 's/\\/\\\\/g'
}

# The launchers of a tree start the program of the install in use, by the
# path that stays when versions change.
point_launchers() {
    program="$PREFIX/current/bin/$PROGRAM"
    EXEC=$(exec_argument "$program")
    TRY_EXEC=$(printf '%s' "$program" | sed 's/\\/\\\\/g')
    export EXEC TRY_EXEC
    for entry in "$1"/share/applications/*.desktop; do
        [ -f "$entry" ] || continue
        # Each Exec keeps its arguments; only its program changes.
        awk '
            /^Exec=/ {
                value = substr($0, 6); rest = ""
                if (substr(value, 1, 1) == "\"") {
                    i = 2
                    while (i <= length(value)) {
                        c = substr(value, i, 1)
                        if (c == "\\") i += 2
                        else if (c == "\"") break
                        else i++
                    }
                    rest = substr(value, i + 1)
                } else if ((space = index(value, " ")) > 0) {
                    rest = substr(value, space)
                }
                print "Exec=" ENVIRON["EXEC"] rest
                next
            }
            /^TryExec=/ { print "TryExec=" ENVIRON["TRY_EXEC"]; next }
            { print }
        ' "$entry" >"$entry.new" && mv -f "$entry.new" "$entry" || return 1
    done
    return 0
}

# The files of a tree's share folder, one relative path a line, sorted.
share_files() {
    [ -d "$1/share" ] || return 0
    (cd "$1/share" && find . \( -type f -o -type l \) -print | sed 's|^\./||' | sort)
}

# Makes (or makes again) the link in the data folder to each file of the
# install in use that the list names; false when one could not be made.
link_files() {
    linked=0
    while IFS= read -r file; do
        case $file in
            "" | "$PREFIX_NAME" | "$PREFIX_NAME"/*) continue ;;
        esac
        link=$DATA_HOME/$file
        if ! { mkdir -p "$(dirname "$link")" &&
            ln -sfn "$PREFIX/current/share/$file" "$link.tolvek-new" &&
            mv -fT "$link.tolvek-new" "$link"; }; then
            rm -f "$link.tolvek-new"
            log "the link $link could not be made"
            linked=1
        fi
    done
    return $linked
}

# Removes the links that the list names, where they are links of the install.
unlink_files() {
    while IFS= read -r file; do
        link=$DATA_HOME/$file
        if [ -L "$link" ] && [ "$(readlink "$link")" = "$PREFIX/current/share/$file" ]; then
            rm -f "$link"
        fi
    done
    return 0
}

# The lines of the first list that the second does not hold.
only_in() {
    printf '%s\n' "$1" | grep -vxF -e "$2" -e '' 2>/dev/null || true
}

# ---- Installing ------------------------------------------------------------------

# Whether a path of the install is something an interrupted run left: a
# half-unpacked tree, a half-made switch, or a tree other than the one in use.
is_install_leftover() {
    case $1 in
        "$2"/.current-new) [ -L "$1" ]; return ;;
        "$2"/current) return 1 ;;
    esac
    [ -d "$1" ] && [ ! -L "$1" ] || return 1
    case $1 in
        "$2"/.unpacking-*) return 0 ;;
        "$2"/.*) return 1 ;;
    esac
    # Without a tree in use no tree counts as an old one.
    [ -n "$3" ] && [ "$1" != "$3" ]
}

# Removes what an interrupted run left, once no process uses it: in the
# install (is_install_leftover) and the installers' folders of this user but
# this one's own. The log line of each ends with the text given.
clear_leftovers() {
    in_use=$(paths_in_use)
    if real_prefix=$(readlink -f "$PREFIX" 2>/dev/null) && [ -d "$real_prefix" ]; then
        in_use_tree=$(readlink -f "$PREFIX/current" 2>/dev/null) || in_use_tree=
        case $in_use_tree in
            "$real_prefix"/*) ;;
            *) in_use_tree= ;;
        esac
        for left in "$real_prefix"/* "$real_prefix"/.unpacking-* "$real_prefix"/.current-new; do
            is_install_leftover "$left" "$real_prefix" "$in_use_tree" || continue
            used_below "$in_use" "$left" || remove_leftover "$left" "$1"
        done
    fi
    own=$(readlink -f "${OWN_FOLDER:-/nonexistent}" 2>/dev/null) || own=
    for base in ${XDG_RUNTIME_DIR:+"$XDG_RUNTIME_DIR"} /tmp; do
        base=$(readlink -f "$base" 2>/dev/null) || continue
        for left in "$base"/tolvek-update-??????; do
            if [ -d "$left" ] && [ ! -L "$left" ] && [ -O "$left" ] && [ "$left" != "$own" ] &&
                ! used_below "$in_use" "$left"; then
                remove_leftover "$left" "$1"
            fi
        done
    done
    return 0
}

remove_leftover() {
    if rm -rf "$1"; then
        log "removed $1$2"
    else
        log "$1 could not be removed"
    fi
}

# The unpack, in the background so that an end signal is taken at once; its
# errors go to the installer's own folder when it has one.
extract_payload() {
    errors=/dev/null
    [ -n "${OWN_FOLDER:-}" ] && errors=$OWN_FOLDER/unpack-errors
    tail -c "+$((PAYLOAD_OFFSET + 1))" "$0" | head -c "$PAYLOAD_SIZE" |
        tar -xzf - -C "$1" --no-same-owner --no-same-permissions 2>"$errors" &
    UNPACK_PID=$!
    wait "$UNPACK_PID"
    status=$?
    UNPACK_PID=
    [ "$status" -eq 0 ] && return 0
    why=$(tail -n 1 "$errors" 2>/dev/null)
    [ -n "$why" ] || why="tar ended with status $status"
    [ "$status" -gt 128 ] && why="$why (ended by signal $((status - 128)))"
    FAILURE="the archive could not be unpacked into $1: $why"
    return 1
}

# Unpacks the archive into a new folder of the install and names it after the
# version; sets NEW_TREE (its path) and NEW_NAME.
unpack() {
    PHASE=unpacking
    staging=$(mktemp -d "$PREFIX/.unpacking-XXXXXX") || {
        FAILURE="no folder could be made in $PREFIX"
        return 1
    }
    log "unpacking $PRODUCT $VERSION into $staging"
    chmod 755 "$staging" || return 1
    sum=$(tail -c "+$((PAYLOAD_OFFSET + 1))" "$0" | sha256sum) || return 1
    if [ "${sum%% *}" != "$PAYLOAD_SHA256" ]; then
        FAILURE="the installer is damaged: its archive does not match its checksum"
        return 1
    fi
    extract_payload "$staging" || return 1
    if [ ! -f "$staging/bin/$PROGRAM" ] || [ ! -x "$staging/bin/$PROGRAM" ]; then
        FAILURE="the archive holds no program bin/$PROGRAM"
        return 1
    fi
    point_launchers "$staging" || {
        FAILURE="the launchers could not be pointed at the install"
        return 1
    }
    NEW_NAME=$VERSION
    n=1
    while [ -e "$PREFIX/$NEW_NAME" ] || [ -L "$PREFIX/$NEW_NAME" ]; do
        if [ "$PREFIX/$NEW_NAME" != "$OLD_TREE" ]; then
            # Left by an earlier try: not in use.
            rm -rf "${PREFIX:?}/$NEW_NAME" && continue
        fi
        NEW_NAME=$VERSION-$n
        n=$((n + 1))
    done
    # Named before the rename, so that an end signal between the two finds it.
    NEW_TREE=$PREFIX/$NEW_NAME
    mv -T "$staging" "$NEW_TREE" || {
        FAILURE="the unpacked tree could not be named $NEW_TREE"
        return 1
    }
    return 0
}

# Points "current" at a folder of the install by one rename.
switch_to() {
    ln -sfn "$1" "$PREFIX/.current-new" && mv -fT "$PREFIX/.current-new" "$PREFIX/current"
}

only_the_lock_left() {
    for entry in "$PREFIX"/* "$PREFIX"/.[!.]*; do
        { [ -e "$entry" ] || [ -L "$entry" ]; } && [ "$entry" != "$LOCK" ] && return 1
    done
    return 0
}

# Puts the old version back in use (or, on a first install, takes the new one
# away): called on any failure once unpacking began.
undo() {
    # Every half-unpacked tree: one that a signal came upon before its name
    # was kept is this run's too, since the lock keeps other runs out.
    rm -rf "$PREFIX"/.unpacking-*
    if [ -n "$SWITCHED" ]; then
        if [ -n "$OLD_TREE" ]; then
            switch_to "$OLD_NAME" || log "the old version could not be put back in use"
            only_in "$NEW_FILES" "$OLD_FILES" | unlink_files
            printf '%s\n' "$OLD_FILES" | link_files ||
                log "not every link of the old version could be made again"
        else
            printf '%s\n' "$NEW_FILES" | unlink_files
            rm -f "$PREFIX/current"
        fi
        SWITCHED=
    fi
    [ -n "$NEW_TREE" ] && rm -rf "$NEW_TREE"
    NEW_TREE=
    # A first install leaves nothing, its lock included.
    if [ -z "$UPDATING" ] && only_the_lock_left; then
        rm -f "$LOCK"
        rmdir "$PREFIX" 2>/dev/null
    fi
    return 0
}

# The old version back in use, the program told why, and the old version
# started again unless its copy still runs.
fail_and_restore() {
    undo
    record_failure "$1"
    release_lock
    if [ -z "$OLD_TREE" ]; then
        log "$PRODUCT $VERSION was not installed"
        return 0
    fi
    log "$PRODUCT $VERSION was not installed; the version in $OLD_TREE stays and is started again"
    if [ -n "$TARGET_PID" ] && is_running "$TARGET_PID" &&
        same_file "/proc/$TARGET_PID/exe" "$OLD_TREE/bin/$PROGRAM"; then
        log "$PRODUCT (pid $TARGET_PID) still runs"
        return 0
    fi
    start_program
}

# TERM, HUP and INT: whatever was changed is undone and the old version runs
# again; once the new version runs there is nothing to undo.
# shellcheck disable=SC2317
on_end_signal() {
    trap '' HUP INT TERM
    if [ -n "$UNPACK_PID" ]; then
        kill "$UNPACK_PID" 2>/dev/null
        wait "$UNPACK_PID" 2>/dev/null
    fi
    if [ "$PHASE" = started ]; then
        log "ended by SIG$1 once $PRODUCT $VERSION ran"
    else
        log "ended by SIG$1 while $PHASE"
        fail_and_restore "the installer was ended by SIG$1"
    fi
    exit "$2"
}

# Installs this version in the place of the old one (if any); on failure puts
# the old one back. The version in use is started either way.
install_and_start() {
    FAILURE=
    if ! unpack; then
        log "${FAILURE:-the archive could not be unpacked}"
        fail_and_restore "${FAILURE:-the archive could not be unpacked}"
        return 1
    fi
    NEW_FILES=$(share_files "$NEW_TREE")
    [ -n "$OLD_TREE" ] && OLD_FILES=$(share_files "$OLD_TREE")
    # Marked before the switch: undoing one that did not happen does no harm.
    SWITCHED=1
    PHASE=switched
    if ! switch_to "$NEW_NAME"; then
        log "the install could not be switched to $NEW_TREE"
        fail_and_restore "the install could not be switched to $NEW_TREE"
        return 1
    fi
    log "switched to $NEW_TREE"
    if ! printf '%s\n' "$NEW_FILES" | link_files; then
        fail_and_restore "not every link of the install could be made in $DATA_HOME"
        return 1
    fi
    only_in "$OLD_FILES" "$NEW_FILES" | unlink_files
    PHASE=started
    start_program
    if ! program_started "$VERSION"; then
        PHASE=switched
        fail_and_restore "$FAILURE"
        return 1
    fi
    # The old version goes, and whatever an interrupted earlier try left.
    clear_leftovers ""
    return 0
}

# The tree of the install in use, or nothing; sets OLD_TREE and OLD_NAME.
find_install() {
    OLD_TREE=
    OLD_NAME=
    [ -L "$PREFIX/current" ] || return 0
    OLD_NAME=$(readlink "$PREFIX/current")
    case $OLD_NAME in
        */* | "" | . | ..) OLD_NAME= ; return 0 ;;
    esac
    [ -d "$PREFIX/$OLD_NAME" ] && OLD_TREE=$PREFIX/$OLD_NAME
    return 0
}

# A folder that the updater made for this installer goes with it (at exit).
# shellcheck disable=SC2317
remove_own_folder() {
    if [ -n "${OWN_FOLDER:-}" ]; then
        rm -f "$0" "$OWN_FOLDER/unpack-errors" && rmdir "$OWN_FOLDER" 2>/dev/null
    fi
    return 0
}

# ---- Modes -----------------------------------------------------------------------

install_for_user() {
    log "installing $PRODUCT $VERSION for $(id -un 2>/dev/null || id -u) in $PREFIX"
    find_install
    if ! take_lock 0 || { [ -n "$OLD_TREE" ] && install_in_use; }; then
        log "$PRODUCT is running: quit it (Quit on its tray icon), then run the installer again"
        return 1
    fi
    clear_leftovers ", which an interrupted update left"
    install_and_start || return 1
    printf '%s %s is installed in %s and started.\n' "$PRODUCT" "$VERSION" "$PREFIX" >&2
    return 0
}

update_in_place() {
    target=$1
    TARGET_PID=$2
    UPDATING=1
    log "updating $target (pid $TARGET_PID) to $PRODUCT $VERSION"
    real=$(readlink -f "$target" 2>/dev/null) || real=
    find_install
    if ! take_lock "$EXIT_WAIT"; then
        FAILURE="another installer or copy of $PRODUCT kept the install's lock for $EXIT_WAIT s"
        log "$FAILURE; nothing was changed"
        record_failure "$FAILURE"
        # The program ends for the update; once it has, it runs again.
        release_lock
        if wait_for_exit "$TARGET_PID" "$real"; then
            "$target" </dev/null >/dev/null 2>&1 &
        fi
        return 1
    fi
    if ! wait_for_exit "$TARGET_PID" "$real"; then
        FAILURE="the program (pid $TARGET_PID) did not end within $EXIT_WAIT s"
        log "$FAILURE; nothing was changed"
        record_failure "$FAILURE"
        return 1
    fi
    find_install
    if [ -z "$OLD_TREE" ] || ! same_file "$real" "$OLD_TREE/bin/$PROGRAM"; then
        FAILURE="$target is not a per-user install in $PREFIX, which this installer updates"
        log "$FAILURE; its own package manager updates it. It is started again unchanged"
        record_failure "$FAILURE"
        release_lock
        "$target" </dev/null >/dev/null 2>&1 &
        return 1
    fi
    clear_leftovers ", which an interrupted update left"
    install_and_start
}

main() {
    case $PREFIX in
        *"$NL"*) log "the data folder's path has a line break: $PREFIX"; return 1 ;;
    esac
    trap 'on_end_signal HUP 129' HUP
    trap 'on_end_signal INT 130' INT
    trap 'on_end_signal TERM 143' TERM
    [ $# -eq 0 ] && { install_for_user; return; }
    mode=
    target=
    pid=
    while [ $# -gt 0 ]; do
        case $1 in
            --passive | --quiet | --basic-ui) mode=update ;;
            --target) [ $# -ge 2 ] || usage; target=$2; shift ;;
            --pid) [ $# -ge 2 ] || usage; pid=$2; shift ;;
            *) usage ;;
        esac
        shift
    done
    if [ "$mode" != update ] || [ -z "$target" ]; then
        usage
    fi
    case $pid in
        "" | *[!0-9]*) usage ;;
    esac
    own=$(dirname "$0")
    case $(basename "$own") in
        tolvek-update-??????) OWN_FOLDER=$own ;;
    esac
    trap remove_own_folder EXIT
    update_in_place "$target" "$pid"
}

OWN_FOLDER=
main "$@"
exit $?
