#!/usr/bin/env bash
# Makes Debian's source packages reachable for apt-get source, whatever form
# the source lists take: each Debian entry (its suite is this release's
# codename or codename-something) that has no source entry gets one, in the
# same file and with the same options (signed-by must match, or apt refuses
# both). One-line lists (/etc/apt/sources.list, sources.list.d/*.list) get a
# deb-src line after the deb line; deb822 files (sources.list.d/*.sources) get
# deb-src added to the entry's Types. Other repositories are left alone: many
# publish no sources. Prints "changed" when it changed a file.
# Usage: scripts/setup/enable_deb_src.sh [apt etc folder, default /etc/apt] [codename]
set -euo pipefail
etc=${1:-/etc/apt}
codename=${2:-}
if [[ -z $codename ]]; then
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
fi
changed=0

# One-line form: "deb [options] URI suite component...". A deb-src line for
# the same URI and suite anywhere in the file counts, commented ones do not.
oneline() {
  local file=$1 out
  out=$(awk -v codename="$codename" '
    function key(line,   f, n, i) {
      n = split(line, f, /[ \t]+/); i = 2
      if (f[i] ~ /^\[/) { while (i <= n && f[i] !~ /\]$/) i++; i++ }
      return f[i] " " f[i + 1]
    }
    { lines[NR] = $0 }
    /^[ \t]*deb-src[ \t]/ { sub(/^[ \t]+/, "", $0); src[key($0)] = 1 }
    END {
      for (i = 1; i <= NR; i++) {
        print lines[i]
        line = lines[i]; sub(/^[ \t]+/, "", line)
        if (line !~ /^deb[ \t]/) continue
        k = key(line); split(k, parts, " ")
        if (parts[2] !~ ("^" codename "(-|/|$)") || (k in src)) continue
        sub(/^deb/, "deb-src", line); print line; src[k] = 1; added = 1
      }
      exit added ? 0 : 3
    }' "$file") && { printf '%s\n' "$out" >"$file"; changed=1; } || [[ $? == 3 ]]
}

# deb822 form: entries are paragraphs; an entry with Types: deb (no deb-src)
# and one of its Suites this release's gets deb-src in its Types line.
deb822() {
  local file=$1 out
  out=$(awk -v codename="$codename" '
    function flush(   i, t) {
      if (n == 0) return
      if (typeline && types ~ /(^|[ \t])deb([ \t]|$)/ && types !~ /deb-src/ && suites_match && !disabled) {
        t = para[typeline]; sub(/[ \t]*$/, " deb-src", t); para[typeline] = t; added = 1
      }
      for (i = 1; i <= n; i++) print para[i]
      n = 0; typeline = 0; types = ""; suites_match = 0; disabled = 0
    }
    /^[ \t]*$/ { flush(); print; next }
    {
      para[++n] = $0
      if (tolower($0) ~ /^types:/) { typeline = n; types = substr($0, 7) }
      if (tolower($0) ~ /^suites:/) {
        m = split(substr($0, 8), s, /[ \t]+/)
        for (j = 1; j <= m; j++) if (s[j] ~ ("^" codename "(-|/|$)")) suites_match = 1
      }
      if (tolower($0) ~ /^enabled:[ \t]*no/) disabled = 1
    }
    END { flush(); exit added ? 0 : 3 }' "$file") && { printf '%s\n' "$out" >"$file"; changed=1; } || [[ $? == 3 ]]
}

shopt -s nullglob
[[ -f $etc/sources.list ]] && oneline "$etc/sources.list"
for f in "$etc"/sources.list.d/*.list; do oneline "$f"; done
for f in "$etc"/sources.list.d/*.sources; do deb822 "$f"; done
((changed)) && echo changed
exit 0
