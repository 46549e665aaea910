"""Pickling of the library's public names in a fresh interpreter, where nothing has been
loaded before the unpickling imports it."""
import json
import subprocess
import sys

ROUND_TRIP = """
import json, pickle, sys
import ravelquist._ext as rq
namespaces, methods = json.loads(sys.argv[1])
checked = []
for ns in namespaces:
    for name in getattr(rq, ns).__all__:
        obj = getattr(getattr(rq, ns), name)
        if isinstance(obj, type):
            for method in methods:
                fn = vars(obj).get(method)
                if fn is not None:
                    assert pickle.loads(pickle.dumps(fn)) is fn, (name, method)
                    checked.append(name + "." + method)
            continue
        assert pickle.loads(pickle.dumps(obj)) is obj, name
        checked.append(name)
print(" ".join(sorted(checked)))
"""


def round_trips_by_reference(namespaces, methods=()):
    """Pickles each public function of rq.<namespace> and the `methods` a public class defines
    itself, and checks each loads as the very same object. Gives the names checked, sorted
    ("Class.method" for a method)."""
    proc = subprocess.run([sys.executable, "-c", ROUND_TRIP, json.dumps([list(namespaces), list(methods)])],
                          capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.split()
