# shellcheck shell=bash
# The library of the project's scripts (run, .ci/run, scripts/*).  Sourced,
# never run:
#
#   . "$(dirname "$0")/scripts/lib.sh"      from the top directory
#   . "$(dirname "$0")/lib.sh"              from scripts/
#   . "$(dirname "$0")/../lib.sh"           from scripts/ci/
#
# It sets lumaro_top (the repository's top directory) and lumaro_builds
# (where the scripts keep their builds: build/, or build/chroot-NAME inside
# the chroot NAME of scripts/chroot, which sets LUMARO_CHROOT), and defines
# functions; it changes neither the working directory nor the shell options.
#
#   messages      die, lumaro_step, lumaro_elapsed, lumaro_clock, lumaro_quietly
#   locks         lumaro_lock, lumaro_on_exit
#   interpreters  the table of which environment has each interpreter;
#                 lumaro_with_python runs a command with one, wherever it lives
#   job pool      lumaro_pool_add, lumaro_pool_run, lumaro_pool_summary
#   building      lumaro_build_modules, lumaro_stage_package, lumaro_pip, ...
#   the lock      lumaro_pinned (the pinned releases of a set), lumaro_pinned_venv, ...
#   Debian        lumaro_apt_install

lumaro_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
lumaro_builds=$lumaro_top/build${LUMARO_CHROOT:+/chroot-$LUMARO_CHROOT}
export PIP_DISABLE_PIP_VERSION_CHECK=1

# ---------------------------------------------------------------- messages

# die MESSAGE...: the script stops, saying why (in a $(...) only that stops).
die() {
  echo "${0#"$lumaro_top"/}: error: $*" >&2
  exit 1
}

# A labelled step of a script.
lumaro_step() { echo "-- $*"; }

# Seconds since START (a value of $SECONDS), written as "75 s" or "3 min 05 s".
lumaro_elapsed() {
  local seconds=$((SECONDS - $1))
  if [ "$seconds" -lt 60 ]; then
    echo "$seconds s"
  else
    printf '%d min %02d s\n' $((seconds / 60)) $((seconds % 60))
  fi
}

# A number of seconds as a clock: 75 is "1:15".
lumaro_clock() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

# lumaro_quietly LOG COMMAND...: runs COMMAND with its output in LOG, which
# is printed only when COMMAND fails; returns COMMAND's status.
lumaro_quietly() {
  local log=$1 status=0
  shift
  "$@" >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$log" >&2
    echo "(exit status $status: $*)" >&2
  fi
  return "$status"
}

# ---------------------------------------------------------------- locks

# lumaro_lock shared|exclusive|unlock FILE: takes a lock on FILE (made when
# missing), waiting for it, or drops it.  A lock is held until it is dropped
# or the script ends; taking the same FILE again in one script changes the
# lock it holds (on Linux the old one is dropped first, so two holders of a
# shared lock that both ask for it exclusive do not deadlock).  Processes
# started while it is held inherit it.
declare -A lumaro_locks=()
lumaro_lock() {
  local mode=$1 file=$2 fd
  fd=${lumaro_locks[$file]:-}
  if [ -z "$fd" ]; then
    [ "$mode" != unlock ] || return 0
    mkdir -p "$(dirname "$file")"
    exec {fd}>>"$file"
    lumaro_locks[$file]=$fd
  fi
  case "$mode" in
    shared) flock -s "$fd" ;;
    exclusive) flock -x "$fd" ;;
    unlock)
      flock -u "$fd"
      exec {fd}>&-
      unset "lumaro_locks[$file]"
      ;;
  esac
}

# The machine's own state that scripts change, each under its lock: the
# Debian packages, and binfmt_misc with the emulators registered there.
lumaro_apt_lock=/var/lock/lumaro-apt.lock
lumaro_emulation_lock=/var/lock/lumaro-emulation.lock

# lumaro_on_exit COMMAND: runs the shell line COMMAND when the script ends,
# however it ends (an interrupt too), after those registered later.
lumaro_on_exit() {
  if [ "${lumaro_exit_owner:-}" != "$BASHPID" ]; then
    # A subshell inherits the list but not the trap: it starts its own.
    lumaro_exit_owner=$BASHPID
    lumaro_exit_steps=()
    trap lumaro_exit EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
  fi
  lumaro_exit_steps=("$1" "${lumaro_exit_steps[@]}")
}
lumaro_exit() {
  local step
  for step in "${lumaro_exit_steps[@]}"; do
    eval "$step" || true
  done
}

# ---------------------------------------------------------------- interpreters

# Which environment provides each interpreter that the project is built and
# tested with, and for which machine: this one ("host") or a chroot of
# scripts/chroot.  Everything that needs an interpreter asks this table
# (through lumaro_with_python), scripts/chroot installs in each chroot the
# Debian packages of the interpreters it has here, and scripts/release
# builds a wheel with every interpreter that is not a debug build.
#
#   pyenv    a build of this machine's pyenv (the newest X.Y.*), else pythonX.Y on PATH
#   debian   Debian's /usr/bin/pythonX.Y (packages pythonX.Y-dev, pythonX.Y-venv)
#            or, for X.Y-dbg, /usr/bin/pythonX.Y-dbg (pythonX.Y-dbg, pythonX.Y-venv);
#            on this machine installed when missing
#
# An interpreter is named VERSION[-dbg][@MACHINE] (3.13, 3.14-dbg,
# 3.15@aarch64); without @MACHINE it is this machine's kind.
#
# interpreter  machine  environment     from
lumaro_interpreters="
3.11           x86_64   host            pyenv
3.12           x86_64   host            pyenv
3.13           x86_64   host            pyenv
3.14           x86_64   sid-amd64       debian
3.15           x86_64   sid-amd64       debian
3.11-dbg       x86_64   host            debian
3.14-dbg       x86_64   sid-amd64       debian
3.15-dbg       x86_64   sid-amd64       debian
3.11           aarch64  bookworm-arm64  debian
3.13           aarch64  sid-arm64       debian
3.14           aarch64  sid-arm64       debian
3.15           aarch64  sid-arm64       debian
"

# lumaro_interpreter NAME: prints NAME's row of the table as "VERSION[-dbg]
# MACHINE ENVIRONMENT FROM", or stops saying there is none.
lumaro_interpreter() {
  local name=${1%@*} machine row
  machine=$(uname -m)
  [[ "$1" != *@* ]] || machine=${1#*@}
  row=$(awk -v name="$name" -v machine="$machine" '$1 == name && $2 == machine { print; exit }' <<<"$lumaro_interpreters")
  [ -n "$row" ] || die "no interpreter $1 in the table of scripts/lib.sh; it has:" \
    "$(awk 'NF { printf " %s@%s", $1, $2 }' <<<"$lumaro_interpreters")"
  echo "$row"
}

# lumaro_interpreter_names [ENVIRONMENT]: every interpreter of the table (of
# ENVIRONMENT alone), one a line, as VERSION[-dbg]@MACHINE.
lumaro_interpreter_names() {
  awk -v place="${1:-}" 'NF && (place == "" || $3 == place) { print $1 "@" $2 }' <<<"$lumaro_interpreters"
}

# lumaro_debian_packages NAME...: the Debian packages of those interpreters
# that come from Debian.
lumaro_debian_packages() {
  local name row version from
  for name in "$@"; do
    row=$(lumaro_interpreter "$name")
    read -r version _ _ from <<<"$row"
    [ "$from" = debian ] || continue
    case "$version" in
      *-dbg) echo "python${version%-dbg}-dbg python${version%-dbg}-venv" ;;
      *) echo "python$version-dev python$version-venv" ;;
    esac
  done | tr ' ' '\n' | awk 'NF && !seen[$0]++'
}

# lumaro_find_python VERSION: prints the interpreter of one MAJOR.MINOR
# version (under pyenv, else on PATH), or fails.  An interpreter counts only
# if it runs: a pyenv shim for a version that is not selected does not.
lumaro_find_python() {
  local version=$1 candidate
  for candidate in $(ls -d "${PYENV_ROOT:-/root/.pyenv}"/versions/"$version".*/bin/python"$version" 2>/dev/null | sort -V -r); do
    if "$candidate" -c 'import sys' >/dev/null 2>&1; then
      echo "$candidate"
      return 0
    fi
  done
  if candidate=$(command -v "python$version") && "$candidate" -c 'import sys' >/dev/null 2>&1; then
    echo "$candidate"
    return 0
  fi
  return 1
}

# lumaro_with_python [--bind DIR]... NAME COMMAND [ARG...]: runs COMMAND with
# the interpreter NAME where the table says it lives: here, or inside its
# chroot (set up first when need be, with the repository and each DIR
# mounted at their own paths; COMMAND must then be a program, not a shell
# function).  COMMAND finds the interpreter's path in $PYTHON and NAME in
# $LUMARO_PYTHON.  Inside that chroot already, COMMAND runs as it is.
lumaro_with_python() {
  local binds=()
  while [ "${1:-}" = --bind ]; do
    binds+=(--bind "$2")
    shift 2
  done
  local name=$1 row version place from program
  shift
  row=$(lumaro_interpreter "$name") || exit 1
  read -r version _ place from <<<"$row"
  if [ -n "${LUMARO_CHROOT:-}" ] && [ "$place" != "$LUMARO_CHROOT" ]; then
    die "$name lives $([ "$place" = host ] && echo "on the machine" || echo "in the chroot $place"), not in the chroot $LUMARO_CHROOT"
  fi
  case "$from" in
    pyenv)
      [ "$place" = host ] || die "$name: a pyenv interpreter lives on the machine, not in $place"
      program=$(lumaro_find_python "$version") ||
        die "no Python $version: looked for ${PYENV_ROOT:-/root/.pyenv}/versions/$version.*/bin/python$version" \
          "and python$version on PATH. Install it (pyenv install $version)."
      ;;
    debian)
      case "$version" in
        *-dbg) program=/usr/bin/python${version%-dbg}-dbg ;;
        *) program=/usr/bin/python$version ;;
      esac
      ;;
  esac
  if [ "$place" = host ] || [ "$place" = "${LUMARO_CHROOT:-}" ]; then
    if [ "$place" = host ] && [ "$from" = debian ]; then
      # shellcheck disable=SC2046
      lumaro_apt_install $(lumaro_debian_packages "$name")
    fi
    PYTHON=$program LUMARO_PYTHON=$name "$@"
  else
    "$lumaro_top/scripts/chroot" run "$place" "${binds[@]}" -- \
      /usr/bin/env PYTHON="$program" LUMARO_PYTHON="$name" "$@"
  fi
}

# lumaro_as_python NAME "$0" "$@": for a script that works with the
# interpreter NAME: where NAME lives, returns with $python set to it;
# anywhere else runs the script again there and ends with its status.
lumaro_as_python() {
  local name=$1
  shift
  if [ "${LUMARO_PYTHON:-}" = "$name" ] && [ -n "${PYTHON:-}" ]; then
    python=$PYTHON
    return 0
  fi
  local status=0
  lumaro_with_python "$name" "$@" || status=$?
  exit "$status"
}

# lumaro_each_version "$0" DEFAULTS "$@": for a script of one VERSION
# argument: given one, returns; given several, or none (then the
# space-separated DEFAULTS), runs the script once for each, one after the
# other, and ends with the first failure.
lumaro_each_version() {
  local script=$1 defaults=$2 version
  shift 2
  [ $# -ne 1 ] || return 0
  # shellcheck disable=SC2086
  [ $# -gt 0 ] || set -- $defaults
  for version in "$@"; do
    "$script" "$version" || exit
  done
  exit 0
}

# lumaro_python: prints the interpreter the scripts build and test with:
# $PYTHON when it is set, else this machine's CPython 3.11, else python3.
lumaro_python() {
  local python
  if [ -n "${PYTHON:-}" ]; then
    python=$(command -v "$PYTHON") || die "PYTHON=$PYTHON is not an interpreter"
    case "$python" in /*) ;; *) python=$PWD/$python ;; esac
    echo "$python"
    return 0
  fi
  lumaro_find_python 3.11 || command -v python3 ||
    die "no python3.11 and no python3 here; name an interpreter with PYTHON=..."
}

# lumaro_test_python: as lumaro_python, but when PYTHON is not set, the
# interpreter of .venv if the test requirements are installed there (as
# `./run tests` leaves it).
lumaro_test_python() {
  local venv=$lumaro_top/.venv/bin/python
  if [ -z "${PYTHON:-}" ] && [ -x "$venv" ] && "$venv" -c 'import pytest, hypothesis' 2>/dev/null; then
    echo "$venv"
  else
    lumaro_python
  fi
}

# ---------------------------------------------------------------- job pool

# lumaro_pool_add NAME AFTER COMMAND: a job of the pool: the shell line
# COMMAND (it sees the script's functions and variables), started once every
# job that AFTER names (NAME[,NAME]...) has passed, and skipped if one of
# them did not pass.  AFTER "-" waits for none; "&" starts at once and runs
# beside the others without taking one of their places (for work that waits
# on the network and the disk much of the time).  Jobs start in the order
# they were added.
lumaro_pool_jobs=()
declare -A lumaro_pool_after=() lumaro_pool_command=() lumaro_pool_state=() lumaro_pool_pid=() \
  lumaro_pool_begin=() lumaro_pool_took=()
lumaro_pool_add() {
  [ -z "${lumaro_pool_after[$1]:-}" ] || die "two jobs named $1"
  lumaro_pool_jobs+=("$1")
  lumaro_pool_after[$1]=$2
  lumaro_pool_command[$1]=$3
  lumaro_pool_state[$1]=pending
}

# lumaro_pool_run PLACES LOGS: runs the pool's jobs, at most PLACES at a time
# (0: all at once), each in a process group of its own with its output in
# LOGS/NAME.log.  As a job starts and ends it prints a line ("== NAME: ...";
# lumaro_pool_mark="  " for an indented one in place of "=="),
# and the log of one that failed; of one that passed it prints what
# lumaro_pool_digest NAME LOG prints, when the script defines that.  Returns
# 0 when every job passed.  Interrupted, it ends every job it started.
lumaro_pool_run() {
  local places=$1 logs=$2 name busy readiness ended status job_control=$-
  mkdir -p "$logs"
  lumaro_pool_logs=$logs
  lumaro_pool_started=$SECONDS
  lumaro_on_exit lumaro_pool_stop
  set -m
  while :; do
    busy=0
    for name in "${lumaro_pool_jobs[@]}"; do
      [ "${lumaro_pool_state[$name]}" = running ] && [ "${lumaro_pool_after[$name]}" != '&' ] && busy=$((busy + 1))
    done
    for name in "${lumaro_pool_jobs[@]}"; do
      [ "${lumaro_pool_state[$name]}" = pending ] || continue
      readiness=0
      lumaro_pool_ready "$name" || readiness=$?
      if [ "$readiness" -eq 2 ]; then
        lumaro_pool_state[$name]=skipped
        echo "${lumaro_pool_mark:-==} $name: skipped (it waits for ${lumaro_pool_after[$name]})"
      elif [ "$readiness" -eq 0 ] &&
        { [ "${lumaro_pool_after[$name]}" = '&' ] || [ "$places" -eq 0 ] || [ "$busy" -lt "$places" ]; }; then
        lumaro_pool_start "$name"
        [ "${lumaro_pool_after[$name]}" = '&' ] || busy=$((busy + 1))
      fi
    done
    [ ${#lumaro_pool_pid[@]} -gt 0 ] || break
    status=0
    wait -n -p ended "${lumaro_pool_pid[@]}" || status=$?
    for name in "${!lumaro_pool_pid[@]}"; do
      [ "${lumaro_pool_pid[$name]}" != "$ended" ] || lumaro_pool_end "$name" "$status"
    done
  done
  [[ $job_control == *m* ]] || set +m
  for name in "${lumaro_pool_jobs[@]}"; do
    [ "${lumaro_pool_state[$name]}" = passed ] || return 1
  done
}

lumaro_pool_start() {
  local name=$1
  lumaro_pool_state[$name]=running
  lumaro_pool_begin[$name]=$((SECONDS - lumaro_pool_started))
  (eval "${lumaro_pool_command[$name]}") </dev/null >"$lumaro_pool_logs/$name.log" 2>&1 &
  lumaro_pool_pid[$name]=$!
  echo "${lumaro_pool_mark:-==} $name: started at $(lumaro_clock "${lumaro_pool_begin[$name]}") (${lumaro_pool_command[$name]})"
}

lumaro_pool_end() {
  local name=$1 status=$2 log=$lumaro_pool_logs/$1.log
  lumaro_pool_took[$name]=$((SECONDS - lumaro_pool_started - lumaro_pool_begin[$name]))
  unset "lumaro_pool_pid[$name]"
  if [ "$status" -eq 0 ]; then
    lumaro_pool_state[$name]=passed
    echo "${lumaro_pool_mark:-==} $name: passed in $(lumaro_clock "${lumaro_pool_took[$name]}")"
    if declare -F lumaro_pool_digest >/dev/null; then
      lumaro_pool_digest "$name" "$log" | sed 's/^/   /'
    fi
  else
    lumaro_pool_state[$name]=failed
    echo "${lumaro_pool_mark:-==} $name: FAILED (exit status $status) after $(lumaro_clock "${lumaro_pool_took[$name]}"); its log, $log:"
    sed 's/^/   | /' "$log"
  fi
}

# lumaro_pool_ready NAME: 0 when every job NAME waits for passed, 1 while one
# is still to come, 2 when one failed or was skipped.
lumaro_pool_ready() {
  local waited after=${lumaro_pool_after[$1]}
  [ "$after" != - ] && [ "$after" != '&' ] || return 0
  for waited in ${after//,/ }; do
    case "${lumaro_pool_state[$waited]:-}" in
      passed) ;;
      failed | skipped) return 2 ;;
      '') die "$1 waits for $waited, which the pool does not have" ;;
      *) return 1 ;;
    esac
  done
}

# Ends the process group of every job still running.
lumaro_pool_stop() {
  local pid
  for pid in "${lumaro_pool_pid[@]}"; do
    kill -- -"$pid" 2>/dev/null || true
  done
}

# lumaro_pool_summary: after lumaro_pool_run, a table of each job's result,
# time, start and command (with what lumaro_pool_note NAME LOG prints, when
# the script defines it), then the longest path: the chain of jobs, each
# waiting for the one before, whose times add up to the most.
lumaro_pool_summary() {
  local name note
  printf '   %-7s %-22s %5s  %5s  %s\n' result job time from command
  for name in "${lumaro_pool_jobs[@]}"; do
    case "${lumaro_pool_state[$name]}" in
      passed | failed)
        note=
        if declare -F lumaro_pool_note >/dev/null; then
          note=$(lumaro_pool_note "$name" "$lumaro_pool_logs/$name.log")
        fi
        printf '   %-7s %-22s %5s  %5s  %s\n' "${lumaro_pool_state[$name]}" "$name" \
          "$(lumaro_clock "${lumaro_pool_took[$name]}")" "$(lumaro_clock "${lumaro_pool_begin[$name]}")" \
          "${lumaro_pool_command[$name]}${note:+ ($note)}"
        ;;
      *) printf '   %-7s %-22s %5s  %5s  %s\n' "${lumaro_pool_state[$name]}" "$name" - - "${lumaro_pool_command[$name]}" ;;
    esac
  done
  # The longest chain ending in each job, by its own time and the longest
  # of the chains it waited for.
  declare -A chain=() before=()
  local longest='' waited path=() changed=1
  while [ "$changed" = 1 ]; do
    changed=0
    for name in "${lumaro_pool_jobs[@]}"; do
      [ -n "${lumaro_pool_took[$name]:-}" ] && [ -z "${chain[$name]:-}" ] || continue
      local most=0 from='' ready=1
      if [ "${lumaro_pool_after[$name]}" != - ] && [ "${lumaro_pool_after[$name]}" != '&' ]; then
        for waited in ${lumaro_pool_after[$name]//,/ }; do
          if [ -z "${chain[$waited]:-}" ]; then
            ready=0
          elif [ "${chain[$waited]}" -gt "$most" ]; then
            most=${chain[$waited]}
            from=$waited
          fi
        done
      fi
      [ "$ready" = 1 ] || continue
      chain[$name]=$((most + lumaro_pool_took[$name]))
      before[$name]=$from
      changed=1
      if [ -z "$longest" ] || [ "${chain[$name]}" -gt "${chain[$longest]}" ]; then
        longest=$name
      fi
    done
  done
  [ -n "$longest" ] || return 0
  name=$longest
  while [ -n "$name" ]; do
    path=("$name $(lumaro_clock "${lumaro_pool_took[$name]}") ($(lumaro_clock "${lumaro_pool_begin[$name]}")-$(lumaro_clock "$((lumaro_pool_begin[$name] + lumaro_pool_took[$name]))"))" "${path[@]}")
    name=${before[$name]}
  done
  echo "   longest path: $(printf '%s, then ' "${path[@]}" | sed 's/, then $//'): $(lumaro_clock "${chain[$longest]}")"
}

# ---------------------------------------------------------------- building

# lumaro_share_cmake [PYTHON]: points isolated build environments (pip
# wheel, python -m build) at a CMake that is already here, PYTHON's cmake
# package if it has one, else cmake on PATH, so that each of them does not
# install one of its own.
lumaro_share_cmake() {
  local cmake_bin
  if [ -n "${1:-}" ] &&
    cmake_bin=$("$1" -c 'import cmake, os; print(os.path.join(cmake.CMAKE_BIN_DIR, "cmake"))' 2>/dev/null); then
    export CMAKE_EXECUTABLE=$cmake_bin
  elif cmake_bin=$(command -v cmake); then
    export CMAKE_EXECUTABLE=$cmake_bin
  fi
}

# lumaro_build_modules BUILD_DIR PYTHON [CMAKE OPTIONS...]: configures (with
# Ninja when there is one and the directory is new) and builds the two
# modules for PYTHON in BUILD_DIR.  The output goes to BUILD_DIR/build.log
# and is shown only if something fails; LUMARO_BUILD_VERBOSE=1 shows the
# build as it runs.  A build waits until no other script uses BUILD_DIR; the
# script then keeps it in use (a shared lock) until it ends, so that no
# other build changes what it staged from there.
lumaro_build_modules() {
  local build=$1 python=$2 status=0
  shift 2
  local generator=()
  if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
    generator=(-G Ninja)
  fi
  mkdir -p "$build"
  lumaro_lock exclusive "$build/lumaro.lock"
  if [ "${LUMARO_BUILD_VERBOSE:-0}" = 1 ]; then
    cmake -S "$lumaro_top" -B "$build" "${generator[@]}" -DPython_EXECUTABLE="$python" "$@" >/dev/null &&
      cmake --build "$build" -j "$(nproc)" || status=$?
  else
    lumaro_quietly "$build/build.log" cmake -S "$lumaro_top" -B "$build" "${generator[@]}" \
      -DPython_EXECUTABLE="$python" "$@" &&
      lumaro_quietly "$build/build.log" cmake --build "$build" -j "$(nproc)" || status=$?
  fi
  lumaro_lock shared "$build/lumaro.lock"
  return "$status"
}

# lumaro_stage_package MODULES_DIR ROOT: lays out the Python package as it
# is installed, with the modules built in MODULES_DIR, at ROOT (for
# PYTHONPATH).  The new tree is made beside ROOT and then takes its place,
# so ROOT is never half-copied; it is staged under MODULES_DIR's lock.
lumaro_stage_package() {
  local modules=$1 root=$2
  local new=$root.new.$$ old=$root.old.$$
  lumaro_lock exclusive "$modules/lumaro.lock"
  rm -rf "$new"
  mkdir -p "$new"
  cp -r "$lumaro_top/src/lumaro_sdk" "$new/"
  find "$new" \( -name '*.so' -o -name '__pycache__' \) -prune -exec rm -rf {} +
  cp "$modules"/*.so "$new/lumaro_sdk/sync/_client/resources/"
  if [ -e "$root" ]; then
    mv "$root" "$old"
  fi
  mv "$new" "$root"
  rm -rf "$old"
  lumaro_lock shared "$modules/lumaro.lock"
}

# lumaro_install_modules MODULES_DIR: copies the built modules into src/ for
# an in-place import.  Copy, then rename: a process that has the old module
# loaded keeps it.
lumaro_install_modules() {
  local so target
  for so in "$1"/*.so; do
    target=$lumaro_top/src/lumaro_sdk/sync/_client/resources/$(basename "$so")
    cp "$so" "$target.tmp.$$" && mv -f "$target.tmp.$$" "$target"
  done
}

# lumaro_pip PYTHON ARG...: `PYTHON -m pip ARG...`, one at a time in an
# environment: it waits for other scripts' pip, and for `./run tests`
# running there (both lock PREFIX.lock, PREFIX being the environment's).
lumaro_pip() {
  local python=$1 prefix status=0
  shift
  prefix=$("$python" -c 'import sys; print(sys.prefix)')
  lumaro_lock exclusive "$prefix.lock"
  "$python" -m pip "$@" || status=$?
  lumaro_lock unlock "$prefix.lock"
  return "$status"
}

# lumaro_venv DIR PYTHON: makes the virtual environment DIR of PYTHON
# (afresh if it is of another interpreter or half-made).
lumaro_venv() {
  local venv=$1 python=$2 which='import sys; print(sys.base_prefix, sys.version, sys.abiflags)'
  if [ "$("$venv/bin/python" -c "$which" 2>/dev/null)" != "$("$python" -c "$which")" ]; then
    rm -rf "$venv"
    "$python" -m venv "$venv"
  fi
}

# ---------------------------------------------------------------- the lock

# What the scripts install into an environment of their own is pinned in
# lock/ (docs/development/testing.md, "The lock"): for each set of
# requirements (test, floors, docs, ...), the exact releases and their
# hashes, resolved by scripts/lock for each interpreter of the set.  One file
# serves every interpreter whose resolution is the same: the lock of SET for
# VERSION on MACHINE is the first of lock/SET-VERSION-MACHINE.txt,
# lock/SET-VERSION.txt and lock/SET.txt that exists, and its "# for:" line
# names the interpreters it was resolved for.

# lumaro_pinned SET PYTHON: prints the lock file of SET for the interpreter
# PYTHON (a debug build takes its version's), or stops saying there is none.
lumaro_pinned() {
  lumaro_pinned_for "$1" "$("$2" -c 'import platform, sys; print("%d.%d@%s" % (*sys.version_info[:2], platform.machine()))')"
}

# lumaro_pinned_for SET VERSION@MACHINE: the same for an interpreter named as
# in the table of interpreters (3.15@aarch64).
lumaro_pinned_for() {
  local set=$1 name=$2 version=${2%@*} machine=${2#*@} file
  for file in "lock/$set-$version-$machine.txt" "lock/$set-$version.txt" "lock/$set.txt"; do
    [ -f "$lumaro_top/$file" ] || continue
    grep -q -E "^# for:(.* )?$version@$machine( |$)" "$lumaro_top/$file" ||
      die "$file does not pin the set $set for $name (its \"# for:\" line); scripts/lock makes the lock of every interpreter of its table"
    echo "$lumaro_top/$file"
    return 0
  done
  die "no lock of the set $set for $name (lock/$set*.txt); scripts/lock makes the lock of every interpreter of its table"
}

# lumaro_pinned_part FILE HOW [NAME...]: prints the path of a file made from
# the lock FILE (once: it is kept under build/lock/parts, named for what it
# holds): HOW "pins", its pins alone, as constraints (pip takes no hashes
# there), for an install of part of the set or for an isolated build's
# environment; "only", the entries (with their hashes) of the packages NAME;
# "without", every entry but theirs.
lumaro_pinned_part() {
  local file=$1 how=$2 key out
  shift 2
  key=$({ cat "$file"; echo "$how $*"; } | sha256sum | cut -c1-16)
  out=$lumaro_top/build/lock/parts/$(basename "$file" .txt)-$how-$key.txt
  if [ ! -f "$out" ]; then
    mkdir -p "$(dirname "$out")"
    awk -v how="$how" -v names=" $* " '
      /^[a-z0-9]/ {
        name = $1
        sub(/[=;].*/, "", name)
        keep = how == "pins" || (how == "only") == (index(names, " " name " ") > 0)
        if (how == "pins") { sub(/ *\\$/, ""); print; next }
      }
      /^[a-z0-9 ]/ && keep && how != "pins"' "$file" >"$out.$$"
    mv -f "$out.$$" "$out"
  fi
  echo "$out"
}

# lumaro_fresh_venv DIR PYTHON FILE: a new virtual environment DIR of PYTHON
# (what was there is removed) with nothing in it but the pip of the lock
# FILE.  PYTHON's own pip installs it where it can (pip 22.3 and later
# install into another environment), which is quicker than venv's
# bootstrap of its bundled pip and setuptools; else venv's pip does.
lumaro_fresh_venv() {
  local venv=$1 python=$2 pip
  pip=$(lumaro_pinned_part "$3" only pip)
  rm -rf "$venv"
  if "$python" -c 'import sys, pip; sys.exit(tuple(map(int, pip.__version__.split(".")[:2])) < (22, 3))' 2>/dev/null; then
    "$python" -m venv --without-pip "$venv"
    "$python" -m pip --python "$venv/bin/python" install -q --require-hashes --no-deps -r "$pip"
  else
    "$python" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --require-hashes --no-deps -r "$pip"
  fi
}

# lumaro_pinned_venv DIR PYTHON FILE: the virtual environment DIR of PYTHON
# with the packages of the lock FILE, and only those: made afresh when it
# was made of another interpreter or lock (DIR/lumaro-pinned says which),
# else left as it is.  Concurrent calls wait for each other.
lumaro_pinned_venv() {
  local venv=$1 python=$2 file=$3 stamp
  stamp=$({ "$python" -c 'import sys; print(sys.base_prefix, sys.version, sys.abiflags)'; cat "$file"; } | sha256sum | cut -c1-32)
  lumaro_lock exclusive "$venv.lock"
  if [ "$(cat "$venv/lumaro-pinned" 2>/dev/null)" != "$stamp" ]; then
    lumaro_fresh_venv "$venv" "$python" "$file"
    "$venv/bin/python" -m pip install -q --require-hashes --no-deps -r "$file"
    echo "$stamp" >"$venv/lumaro-pinned"
  fi
  lumaro_lock unlock "$venv.lock"
}

# ---------------------------------------------------------------- Debian packages

# lumaro_apt_missing PACKAGE...: prints those of the Debian packages that
# are not installed.
lumaro_apt_missing() {
  local package
  for package in "$@"; do
    dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null | grep -q '^ii' || echo "$package"
  done
}

# lumaro_apt_install PACKAGE...: installs those of the Debian packages that
# are not installed yet (the package lists are updated first).  Concurrent
# calls wait for each other; apt itself waits for a dpkg of another program.
lumaro_apt_install() {
  [ -n "$(lumaro_apt_missing "$@")" ] || return 0
  lumaro_lock exclusive "$lumaro_apt_lock"
  local missing status=0
  mapfile -t missing < <(lumaro_apt_missing "$@")
  if [ ${#missing[@]} -gt 0 ]; then
    echo "-- installing ${missing[*]} (Debian packages)"
    DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout=600 update >/dev/null &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=600 "${missing[@]}" >/dev/null ||
      status=$?
  fi
  lumaro_lock unlock "$lumaro_apt_lock"
  return "$status"
}

# The CPU that qemu-user emulates for aarch64: a Neoverse N1 (the core of
# common arm64 servers), which has no pointer authentication. Debian's arm64
# programs are built with branch protection; on a CPU with pointer
# authentication (qemu's default) every call signs and checks its return
# address with a cipher that is slow to emulate, and the chroot's
# interpreters and tools run 2 to 5 times slower; on the N1 those
# instructions are no-ops, as on the hardware. The modules themselves are
# built without.
export QEMU_CPU=${LUMARO_QEMU_CPU:-neoverse-n1}
