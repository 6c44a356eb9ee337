# shellcheck shell=bash
# Sourced by setup, run, test and tidy: how many processors they use, and their long
# steps (installing packages, the build, clang-tidy) shown as one line of progress
# instead of minutes of silence or hundreds of lines.
#
#   ORVEL_JOBS=N   processors for the build, the tests and clang-tidy (default: all).
#                  The scripts hand it to ctest as CTEST_PARALLEL_LEVEL.
#
# On a terminal the progress line is rewritten in place. Anywhere else (a pipe, a CI
# log) a line is printed at each tenth of the way instead: the log stays short, with no
# carriage returns in it.

jobs="${ORVEL_JOBS:-$(nproc)}"
if [[ ! $jobs =~ ^[1-9][0-9]{0,3}$ ]]; then
  echo "ORVEL_JOBS=$jobs: give the number of processors to use, 1 or more" >&2
  exit 2
fi

# Each line says which script printed it.
who="$(basename "$0")"
say() { printf '%s: %s\n' "$who" "$*"; }

progress_tty=0
if [ -t 1 ] && [ "${TERM:-dumb}" != dumb ]; then progress_tty=1; fi
progress_cols=80
progress_open=0
progress_tenth=0

# A new step: in a log its first line comes at 10%.
progress_begin() {
  progress_tenth=0
  if [ "$progress_tty" = 1 ]; then
    # The terminal's width, asked through a copy of standard output (the terminal) made
    # before the command substitution takes it over.
    local size=""
    { size="$(stty size <&3 2>/dev/null)" || true; } 3<&1
    progress_cols="${size#* }"
    [[ $progress_cols =~ ^[1-9][0-9]*$ ]] || progress_cols=80
  fi
}

# progress PERCENT SHORT LONG: on a terminal LONG replaces the line (cut to the width,
# since a wrapped line could not be rewritten); in a log SHORT is printed each time
# another tenth is reached. The end of a step is said by its own line.
progress() {
  if [ "$progress_tty" = 1 ]; then
    local line="$who: $3"
    printf '\r\033[K%s' "${line:0:progress_cols-1}"
    progress_open=1
  elif [ "$1" -lt 100 ] && [ $(($1 / 10)) -gt "$progress_tenth" ]; then
    progress_tenth=$(($1 / 10))
    say "$2"
  fi
}

# Takes the progress line off the terminal, before any other output.
progress_clear() {
  if [ "$progress_open" = 1 ]; then
    printf '\r\033[K'
    progress_open=0
  fi
}

# configure PRESET [ARGUMENT...]: cmake --preset. Its report goes to build_log when the
# caller set one (its errors too), else nowhere (its errors to the screen).
configure() {
  if [ -n "${build_log:-}" ]; then
    cmake --preset "$@" >>"$build_log" 2>&1
  else
    cmake --preset "$@" >/dev/null
  fi
}

# build PRESET [ARGUMENT...]: cmake --build --preset on $jobs processors, its progress
# on one line. What the build prints besides (a failed step's command and errors) is
# shown in full as it comes; when the caller set build_log, everything goes there
# instead, and build_errors picks out what to show. Returns the build's status.
build() {
  local preset="$1" status=0
  shift
  # The build's status, not the progress reader's, whatever the caller's options.
  local -
  set -o pipefail
  # Ninja's status line in the form this reads, whatever NINJA_STATUS the person has.
  if [ -n "${build_log:-}" ]; then
    NINJA_STATUS='[%f/%t] ' cmake --build --preset "$preset" -j "$jobs" "$@" 2>&1 |
      tee -a "$build_log" | build_progress quiet || status=$?
  else
    NINJA_STATUS='[%f/%t] ' cmake --build --preset "$preset" -j "$jobs" "$@" 2>&1 |
      build_progress show || status=$?
  fi
  return "$status"
}

# Reads ninja's output: its status lines ("[finished/total] what") become the progress
# line; any other line is printed (show) or left to the log (quiet).
build_progress() {
  local mode="$1" line finished=0 total=0 up_to_date=0 percent
  # A Ctrl-C stops the build; this reads on to ninja's last words and clears the line.
  trap '' INT
  trap 'progress_clear; exit 143' TERM
  progress_begin
  while IFS= read -r line; do
    if [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\ (.*)$ ]]; then
      finished="${BASH_REMATCH[1]}" total="${BASH_REMATCH[2]}"
      percent=$((total > 0 ? finished * 100 / total : 0))
      progress "$percent" "building: $percent% ($finished of $total steps)" \
        "[$finished/$total] ${BASH_REMATCH[3]}"
    elif [ "$line" = "ninja: no work to do." ]; then
      up_to_date=1
    elif [ "$mode" = show ]; then
      progress_clear
      printf '%s\n' "$line"
    fi
  done
  progress_clear
  if [ "$up_to_date" = 1 ]; then
    say "the build is up to date"
  elif [ "$total" -gt 0 ] && [ "$finished" -eq "$total" ]; then
    say "built ($total steps)"
  fi
}

# build_errors FILE: what a person must see of a failed build whose output is in FILE:
# every failed step in full (from ninja's first "FAILED:" on), or all of it when no step
# failed (the configuration did); never the progress lines.
build_errors() {
  awk '/^\[[0-9]+\/[0-9]+\] / { next }
       { line[n++] = $0 }
       /^FAILED: / && !from { from = n }
       END { for (i = from ? from - 1 : 0; i < n; i++) print line[i] }' "$1"
}
