"""Repeated calls, successful and failing, leak nothing."""
import os
import re
import shutil
import subprocess
import sys

import pytest

RUNNER = os.path.join(os.path.dirname(__file__), "leak_run.py")


def run(tmp_path, rounds, prefix=()):
    result = subprocess.run([*prefix, sys.executable, RUNNER, str(tmp_path), str(rounds)],
                            capture_output=True, text=True, timeout=600,
                            env=dict(os.environ, VEGIDX_DEVICE="cpu", PYTHONMALLOC="malloc"))
    assert result.returncode == 0, result.stderr[-3000:]
    return {line.split()[0]: tuple(map(int, line.split()[1:]))
            for line in result.stdout.splitlines() if line.startswith(("warm", "end"))}


def test_descriptors_and_memory_stay_flat(tmp_path):
    # 200 rounds of six calls each; measured from round 50 on.
    readings = run(tmp_path, 200)
    (warm_fds, warm_kb), (end_fds, end_kb) = readings["warm"], readings["end"]
    assert end_fds == warm_fds
    assert end_kb - warm_kb < 2048, readings


@pytest.mark.skipif(shutil.which("valgrind") is None, reason="valgrind is not installed")
def test_memcheck_finds_no_leak_in_our_code(tmp_path):
    log = tmp_path / "memcheck.log"
    run(tmp_path, 4, prefix=["valgrind", "--leak-check=full", "--show-leak-kinds=definite",
                             "--num-callers=40", f"--log-file={log}"])
    text = log.read_text()
    records = re.split(r"\n==\d+== \n", text)
    ours = [record for record in records
            if "definitely lost" in record and "vegidx.cpython" in record
            # pybind11 keeps its per-module function records for the process's life.
            and "PyModule_ExecDef" not in record]
    assert not ours, "\n\n".join(ours)
    assert "definitely lost" in text   # the log was read (Python itself loses some)
