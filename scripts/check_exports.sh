#!/usr/bin/env bash
# Fails when the shared library exports a symbol that is not part of the
# public headers: internal namespaces, the control's private state, or
# instantiations of the standard library.
set -euo pipefail
lib=${1:?usage: check_exports.sh libravodur.so}
public='^(ravodur_|Dll|(typeinfo for |typeinfo name for |vtable for )?ravodur::(Kerrow|Variant|Error|LibraryCategory|Version|dispatch::|PropertyBag|MemoryPropertyBag|FilePropertyBag|SameValue|Clock|EventSource|EventPump|HostSite|EndpointListener|Endpoint|MakeUdpEndpoint|MakeMonotonicClock|MakePollEventPump|Client|ClientOptions|PlcError|ReplyTimeout|EndCodeError|ProtocolError|ConnectionError|Interrupted))'
private='ravodur::(frame|exchange|control|detail|sim|cli)::|Kerrow::State'
symbols=$(nm -DC --defined-only "$lib" | cut -c20-)
bad=$(printf '%s\n' "$symbols" | grep -Ev "$public" || true)
bad+=$(printf '%s\n' "$symbols" | grep -E "$private" || true)
if [ -n "$bad" ]; then
  echo "$lib exports symbols outside the public headers:" >&2
  printf '%s\n' "$bad" >&2
  exit 1
fi
echo "exports: $(printf '%s\n' "$symbols" | wc -l) public symbols"
