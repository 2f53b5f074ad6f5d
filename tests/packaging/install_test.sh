#!/usr/bin/env bash
# The install tree and the Debian packages, as a user gets them: `cmake --install` into a
# scratch prefix, then the .debs that CPack makes from the same build, unpacked with dpkg -x.
# Each is checked for its files and modes, and the programs are run from where they landed.
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# What every tree must hold, relative to its prefix, with the mode each must have and the
# Debian package it comes in.
expected=(
  "bin/kestrel-relay 755 kestrel-relay"
  "bin/kestrel-agent 755 kestrel-agent"
  "bin/kestrel-relay-tray 755 kestrel-relay-tray"
  "share/man/man1/kestrel-relay.1 644 kestrel-relay"
  "share/man/man1/kestrel-agent.1 644 kestrel-agent"
  "share/bash-completion/completions/kestrel-relay 644 kestrel-relay"
  "share/bash-completion/completions/kestrel-agent 644 kestrel-agent"
  "share/systemd/user/kestrel-relay.service 644 kestrel-relay"
  "share/applications/kestrel-relay-tray.desktop 644 kestrel-relay-tray"
  "share/icons/hicolor/scalable/apps/kestrel-relay.svg 644 kestrel-relay-tray"
  "share/doc/kestrel-relay/LICENSE 644 kestrel-relay"
  "share/doc/kestrel-agent/LICENSE 644 kestrel-agent"
  "share/doc/kestrel-relay-tray/LICENSE 644 kestrel-relay-tray"
)

check_tree() {
  local name=$1 prefix=$2 bin_prefix=$3
  for entry in "${expected[@]}"; do
    local path mode
    read -r path mode _ <<<"$entry"
    if [ ! -f "$prefix/$path" ]; then
      fail "$name: $path is missing"
      continue
    fi
    [ "$(stat -c %a "$prefix/$path")" = "$mode" ] ||
      fail "$name: $path has mode $(stat -c %a "$prefix/$path"), not $mode"
  done
  for page in kestrel-relay kestrel-agent; do
    local rendered
    rendered=$(MANWIDTH=80 man -l "$prefix/share/man/man1/$page.1" 2>&1 >/dev/null) ||
      fail "$name: man -l $page.1 failed"
    [ -z "$rendered" ] || fail "$name: man -l $page.1 warned: $rendered"
    MANWIDTH=80 man -l "$prefix/share/man/man1/$page.1" 2>/dev/null | grep -q "^COMMANDS" ||
      fail "$name: $page.1 has no COMMANDS section"
    bash -n "$prefix/share/bash-completion/completions/$page" ||
      fail "$name: the completion of $page does not parse"
    "$prefix/bin/$page" --version | grep -qx "$page [0-9.]*" ||
      fail "$name: $page --version"
    "$prefix/bin/$page" --help | grep -q "^usage: $page COMMAND" || fail "$name: $page --help"
  done
  grep -qx "ExecStart=$bin_prefix/bin/kestrel-relay serve" \
    "$prefix/share/systemd/user/kestrel-relay.service" ||
    fail "$name: the unit does not start $bin_prefix/bin/kestrel-relay"
}

# The completion offers what the program has.
words=$(bash -c "source /usr/share/bash-completion/bash_completion
  source '$(dirname "$0")/../../packaging/completions/kestrel-relay'
  COMP_WORDS=(kestrel-relay config set secret-store ''); COMP_CWORD=4
  COMP_LINE='kestrel-relay config set secret-store '; COMP_POINT=\${#COMP_LINE}
  _kestrel_relay; echo \${COMPREPLY[*]}")
[ "$words" = "auto file secret-service" ] || fail "completion of config set secret-store: '$words'"

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
check_tree "cmake --install" "$scratch/prefix" "$scratch/prefix"

# bash-completion finds the completion under ~/.local/share on its own (XDG_DATA_HOME stands in
# for it here), the first time Tab is pressed after the name.
bash -c "source /usr/share/bash-completion/bash_completion
  XDG_DATA_HOME='$scratch/prefix/share' __load_completion kestrel-agent &&
  complete -p kestrel-agent" | grep -q _kestrel_agent ||
  fail "bash-completion does not find kestrel-agent's completion under the prefix's share/"

# Menus and autostart look Exec up on PATH: under a prefix that is not /usr or /usr/local the
# entry names the program, quoted by the Desktop Entry rules where its path needs it.
exec_line() { grep '^Exec=' "$1/share/applications/kestrel-relay-tray.desktop"; }
[ "$(exec_line "$scratch/prefix")" = "Exec=$scratch/prefix/bin/kestrel-relay-tray" ] ||
  fail "cmake --install: the desktop entry says $(exec_line "$scratch/prefix")"
odd="$scratch/my apps 100%"
cmake --install "$build" --prefix "$odd" --component tray >/dev/null
[ "$(exec_line "$odd")" = "Exec=\"$scratch/my apps 100%%/bin/kestrel-relay-tray\"" ] ||
  fail "under a prefix with a space and %, the desktop entry says $(exec_line "$odd")"

# Three packages, as Debian splits such a program: the client alone, the headless relay (no Qt
# for a server), and the tray on top of the relay. Each file is in exactly one of them.
(cd "$scratch" && cpack --config "$build/CPackConfig.cmake" -B "$scratch/package" >/dev/null)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
for package in kestrel-agent kestrel-relay kestrel-relay-tray; do
  deb="$scratch/package/${package}_${version}_$(dpkg --print-architecture).deb"
  if [ ! -f "$deb" ]; then
    fail "no $(basename "$deb") (made: $(ls "$scratch/package"))"
    continue
  fi
  depends=$(dpkg-deb --field "$deb" Depends)
  echo "$package: Depends: $depends"
  [[ $depends == *libssl3* ]] || fail "$package: dependencies not computed (no libssl3): $depends"
  case $package in
    kestrel-relay-tray)
      [[ $depends == *"kestrel-relay (= $version)"* ]] || fail "$package does not need the relay"
      [[ $depends == *libqt6svg6* ]] || fail "$package does not need Qt's SVG icon engine"
      [[ $depends == *libqt6widgets6* ]] || fail "$package does not need Qt's widgets" ;;
    *)
      [[ $depends != *qt* ]] || fail "$package pulls in Qt: $depends"
      [[ $depends != *kestrel* ]] || fail "$package needs another of ours: $depends" ;;
  esac
  owned=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./usr/||')
  for entry in "${expected[@]}"; do
    read -r path _ owner <<<"$entry"
    if [ "$owner" = "$package" ]; then
      grep -qx "$path" <<<"$owned" || fail "$package lacks $path"
    else
      grep -qx "$path" <<<"$owned" && fail "$package holds $path, which is $owner's"
    fi
  done
  dpkg -x "$deb" "$scratch/unpacked"
done
check_tree ".deb" "$scratch/unpacked/usr" /usr
[ "$(exec_line "$scratch/unpacked/usr")" = "Exec=kestrel-relay-tray" ] ||
  fail "the package's desktop entry says $(exec_line "$scratch/unpacked/usr")"

if [ "$failures" -ne 0 ]; then
  echo "$failures failed" >&2
  exit 1
fi
echo "the install tree and the three packages hold every file, and their programs run"
