import json


def result_of(proc):
    """The value a scenario handed over with fakepa_helper.report()."""
    for line in reversed(proc.stdout.decode().splitlines()):
        if line.startswith("RESULT "):
            return json.loads(line[len("RESULT ") :])
    raise AssertionError("scenario reported no result:\n" + proc.stdout.decode())
