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
#       program and starts it; on any failure the old version stays, or is put
#       back, and is started again
#
# A per-user install, under the XDG data folder (~/.local/share):
#   tolvek-desktop/<version>/   an installed tree
#   tolvek-desktop/current      a symbolic link to the tree in use; the switch
#                               to another version is one rename of it, so a
#                               crash at any point leaves one complete version
#   applications/, icons/, ...  links to current/share/...: the launcher, the
#                               icons and the rest of the tree's share folder
# What it does goes to installer.log beside the program's own log.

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

# ---- Processes -------------------------------------------------------------------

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

# Some process runs a program of the install.
install_in_use() {
    for exe in /proc/[0-9]*/exe; do
        case $(readlink "$exe" 2>/dev/null) in
            "$PREFIX"/*) return 0 ;;
        esac
    done
    return 1
}

# Starts the program of the install in use, on its own; sets STARTED_PID.
start_program() {
    "$PREFIX/current/bin/$PROGRAM" </dev/null >/dev/null 2>&1 &
    STARTED_PID=$!
}

# Whether the program just started says so in its log (its start line), has
# handed its start to a copy that runs already (exit code 0), or still runs
# when the time is up: false when it failed before its start line.
program_started() {
    line=" start: $PRODUCT $1 (pid $STARTED_PID)"
    waited=0
    while [ "$waited" -lt $((START_WAIT * 10)) ]; do
        if [ -f "$PROGRAM_LOG" ] && grep -qF -- "$line" "$PROGRAM_LOG" 2>/dev/null; then
            return 0
        fi
        if ! is_running "$STARTED_PID"; then
            wait "$STARTED_PID"
            status=$?
            grep -qF -- "$line" "$PROGRAM_LOG" 2>/dev/null && return 0
            if [ "$status" -eq 0 ]; then
                log "$PRODUCT $1 handed its start to the copy that runs"
                return 0
            fi
            log "$PRODUCT $1 (pid $STARTED_PID) ended with exit code $status before it started"
            return 1
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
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

# Unpacks the archive into a new folder of the install and names it after the
# version; sets NEW_TREE (its path) and NEW_NAME.
unpack() {
    mkdir -p "$PREFIX" || return 1
    staging=$(mktemp -d "$PREFIX/.unpacking-XXXXXX") || return 1
    UNPACKING=$staging
    chmod 755 "$staging" || return 1
    sum=$(tail -c "+$((PAYLOAD_OFFSET + 1))" "$0" | sha256sum) || return 1
    if [ "${sum%% *}" != "$PAYLOAD_SHA256" ]; then
        log "the installer is damaged: its archive does not match its checksum"
        return 1
    fi
    if ! tail -c "+$((PAYLOAD_OFFSET + 1))" "$0" | head -c "$PAYLOAD_SIZE" |
        tar -xzf - -C "$staging" --no-same-owner --no-same-permissions; then
        log "the archive could not be unpacked into $staging"
        return 1
    fi
    if [ ! -f "$staging/bin/$PROGRAM" ] || [ ! -x "$staging/bin/$PROGRAM" ]; then
        log "the archive holds no program bin/$PROGRAM"
        return 1
    fi
    point_launchers "$staging" || {
        log "the launchers could not be pointed at the install"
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
    mv -T "$staging" "$PREFIX/$NEW_NAME" || return 1
    UNPACKING=
    NEW_TREE=$PREFIX/$NEW_NAME
    return 0
}

# Points "current" at a folder of the install by one rename.
switch_to() {
    ln -sfn "$1" "$PREFIX/.current-new" && mv -fT "$PREFIX/.current-new" "$PREFIX/current"
}

# Puts the old version back in use (or, on a first install, takes the new one
# away): called on any failure once unpacking began.
undo() {
    [ -n "${UNPACKING:-}" ] && rm -rf "$UNPACKING"
    if [ -n "${SWITCHED:-}" ]; then
        if [ -n "$OLD_TREE" ]; then
            switch_to "$OLD_NAME" || log "the old version could not be put back in use"
            only_in "$NEW_FILES" "$OLD_FILES" | unlink_files
            printf '%s\n' "$OLD_FILES" | link_files ||
                log "not every link of the old version could be made again"
        else
            printf '%s\n' "$NEW_FILES" | unlink_files
            rm -f "$PREFIX/current"
        fi
    fi
    [ -n "${NEW_TREE:-}" ] && rm -rf "$NEW_TREE"
    rmdir "$PREFIX" 2>/dev/null
    return 0
}

# Installs this version in the place of the old one (if any); on failure puts
# the old one back. The version in use is started either way.
install_and_start() {
    NEW_TREE=
    UNPACKING=
    SWITCHED=
    OLD_FILES=
    NEW_FILES=
    if ! unpack; then
        fail_and_restore
        return 1
    fi
    NEW_FILES=$(share_files "$NEW_TREE")
    [ -n "$OLD_TREE" ] && OLD_FILES=$(share_files "$OLD_TREE")
    if ! switch_to "$NEW_NAME"; then
        log "the install could not be switched to $NEW_TREE"
        fail_and_restore
        return 1
    fi
    SWITCHED=1
    log "switched to $NEW_TREE"
    if ! printf '%s\n' "$NEW_FILES" | link_files; then
        fail_and_restore
        return 1
    fi
    only_in "$OLD_FILES" "$NEW_FILES" | unlink_files
    start_program
    if ! program_started "$VERSION"; then
        fail_and_restore
        return 1
    fi
    log "started $PRODUCT $VERSION (pid $STARTED_PID)"
    # The old version goes, and whatever an interrupted earlier try left.
    for left in "$PREFIX"/* "$PREFIX"/.unpacking-* "$PREFIX"/.current-new; do
        case $left in
            "$PREFIX/current" | "$NEW_TREE") continue ;;
        esac
        if [ -e "$left" ] || [ -L "$left" ]; then
            if rm -rf "$left"; then
                log "removed $left"
            else
                log "$left could not be removed"
            fi
        fi
    done
    return 0
}

fail_and_restore() {
    undo
    if [ -n "$OLD_TREE" ]; then
        log "$PRODUCT $VERSION was not installed; the version in $OLD_TREE stays and is started again"
        start_program
    else
        log "$PRODUCT $VERSION was not installed"
    fi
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
    own=$(dirname "$0")
    case $(basename "$own") in
        tolvek-update-??????)
            rm -f "$0" && rmdir "$own" 2>/dev/null
            ;;
    esac
    return 0
}

# ---- Modes -----------------------------------------------------------------------

install_for_user() {
    log "installing $PRODUCT $VERSION for $(id -un 2>/dev/null || id -u) in $PREFIX"
    find_install
    if [ -n "$OLD_TREE" ] && install_in_use; then
        log "$PRODUCT is running: quit it (Quit on its tray icon), then run the installer again"
        return 1
    fi
    install_and_start || return 1
    printf '%s %s is installed in %s and started.\n' "$PRODUCT" "$VERSION" "$PREFIX" >&2
    return 0
}

update_in_place() {
    target=$1
    pid=$2
    log "updating $target (pid $pid) to $PRODUCT $VERSION"
    trap remove_own_folder EXIT
    trap 'exit 1' HUP INT TERM
    real=$(readlink -f "$target" 2>/dev/null) || real=
    if ! wait_for_exit "$pid" "$real"; then
        log "the program (pid $pid) did not end within $EXIT_WAIT s; nothing was changed"
        return 1
    fi
    find_install
    if [ -z "$OLD_TREE" ] || [ "$real" != "$OLD_TREE/bin/$PROGRAM" ]; then
        log "$target is not a per-user install in $PREFIX, which this installer updates;" \
            "its own package manager updates it. It is started again unchanged"
        "$target" </dev/null >/dev/null 2>&1 &
        return 1
    fi
    install_and_start
}

main() {
    case $PREFIX in
        *"$NL"*) log "the data folder's path has a line break: $PREFIX"; return 1 ;;
    esac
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
    update_in_place "$target" "$pid"
}

main "$@"
exit $?
