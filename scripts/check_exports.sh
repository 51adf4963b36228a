#!/usr/bin/env bash
# Checks what the shared library exports and what programs built on it hold.
#
# The library's node RAVODUR_1 (the stable interface) must hold the public
# headers' API and nothing else: no internal namespaces, no control state,
# no standard library instantiation. Its node RAVODUR_PRIVATE (for the
# tree's own programs) must hold only namespace ravodur. Each program named
# after the library must define none of the library's functions or data
# itself: it links the one library instead of compiling a copy of its code.
set -euo pipefail
lib=${1:?usage: check_exports.sh libravodur.so [PROGRAM...]}
shift
public='^(ravodur_|Dll|(typeinfo for |typeinfo name for |vtable for )?ravodur::(Kerrow|Variant|Error|LibraryCategory|Version|dispatch::|PropertyBag|MemoryPropertyBag|FilePropertyBag|SameValue|Clock|EventSource|EventPump|HostSite|EndpointListener|Endpoint|MakeUdpEndpoint|MakeMonotonicClock|MakePollEventPump|Client|ClientOptions|PlcError|ReplyTimeout|EndCodeError|ProtocolError|ConnectionError|Interrupted)\b)'
private='ravodur::(frame|exchange|control|detail|sim|cli|util)::|Kerrow::State|Client::Impl'
# "name@@NODE" for every symbol the library defines, demangled.
symbols=$(nm -DC --with-symbol-versions --defined-only "$lib" | cut -c20- | grep -v '^RAVODUR_[A-Z0-9]*$')
stable=$(printf '%s\n' "$symbols" | sed -n 's/@@RAVODUR_1$//p')
internal=$(printf '%s\n' "$symbols" | sed -n 's/@@RAVODUR_PRIVATE$//p')
bad=$(printf '%s\n' "$symbols" | grep -Ev '@@RAVODUR_(1|PRIVATE)$' || true)
bad+=$(printf '%s\n' "$stable" | grep -Ev "$public" || true)
bad+=$(printf '%s\n' "$stable" | grep -E "$private" || true)
bad+=$(printf '%s\n' "$internal" | grep -Ev '^((typeinfo for |typeinfo name for |vtable for )?ravodur::|ravodur_)' || true)
if [ -n "$bad" ]; then
  echo "$lib exports symbols outside the public headers or namespace ravodur:" >&2
  printf '%s\n' "$bad" >&2
  exit 1
fi
echo "exports: $(printf '%s\n' "$stable" | wc -l) public symbols (RAVODUR_1)," \
  "$(printf '%s\n' "$internal" | wc -l) internal ones (RAVODUR_PRIVATE)"

# Strong definitions only: inline functions and templates (weak, V and W)
# are compiled into every user of a header by design.
strong() { nm --defined-only "$1" | awk '$2 ~ /^[TDBR]$/ {print $3}' | sort -u; }
library=$(strong "$lib")
for program in "$@"; do
  copies=$(comm -12 <(printf '%s\n' "$library") <(strong "$program") | c++filt)
  if [ -n "$copies" ]; then
    echo "$program holds its own copy of library code:" >&2
    printf '%s\n' "$copies" >&2
    exit 1
  fi
  echo "$program: no copy of the library's code"
done
