"""A call repeated in one child process, each time under its own open-file limit, lowered for that
call alone: what a run short of descriptors leaves, tried at many limits for one interpreter's
start-up."""
import json
import subprocess
import sys

CHILD = """
import json, resource, sys
import ravelquist._ext as rq

source, trials = sys.argv[1], json.loads(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
failures = []
for limit, target in trials:
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
    try:
        {call}
        failures.append(None)
    except OSError as e:
        failures.append({{"errno": e.errno, "text": str(e)}})
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
print(json.dumps(failures))
"""


def under_limits(call, source, targets):
    """Runs `call` (a statement of `source` and `target`, with `rq` the extension) once per
    {limit: target} of `targets`; a None or {"errno", "text"} per target, in their order."""
    done = subprocess.run([sys.executable, "-c", CHILD.format(call=call), str(source),
                           json.dumps([[limit, str(target)] for limit, target in targets.items()])],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)
