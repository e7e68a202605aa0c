# Debian's scanbd.conf hooked to the push-scan launcher as doc/setup.md says: in its global section
# `user = root`, the stock actions replaced by those of scanbd-actions.conf (and the poll interval
# set, when given).
# -v actions=FILE -v timeout=MS
function flush_actions(   line) {
  while ((getline line < actions) > 0) print line
  close(actions)
}
BEGIN { depth = 0; skipping = 0 }
{
  line = $0
  if (skipping) {
    n = gsub(/{/, "{", line); m = gsub(/}/, "}", line)
    skip_depth += n - m
    if (skip_depth <= 0) skipping = 0
    next
  }
  if (depth == 1 && $0 ~ /^[ \t]*action[ \t]+[A-Za-z0-9_-]+[ \t]*{/) {
    skipping = 1; skip_depth = 1; next
  }
  if (depth == 1 && $0 ~ /^[ \t]*user[ \t]*=/) { print "        user = root"; next }
  if (depth == 1 && timeout != "" && $0 ~ /^[ \t]*timeout[ \t]*=/) { print "        timeout = " timeout; next }
  opens = gsub(/{/, "{", line); closes = gsub(/}/, "}", line)
  if (depth == 1 && closes > opens && depth + opens - closes == 0) flush_actions()
  depth += opens - closes
  print
}
