"""A bounded corruption run, in a subprocess so that a crash is caught."""
import os
import subprocess
import sys

RUNNER = os.path.join(os.path.dirname(__file__), "corruption_run.py")


def test_corrupted_inputs_fail_cleanly(tmp_path):
    result = subprocess.run([sys.executable, RUNNER, str(tmp_path), "1000"],
                            capture_output=True, text=True, timeout=300,
                            env=dict(os.environ, VEGIDX_DEVICE="cpu"))
    lines = result.stdout.splitlines()
    assert result.returncode == 0, (
        f"exit {result.returncode} after {lines[-1] if lines else 'nothing'}\n{result.stderr}")
    assert lines[-1].startswith("outcomes")
    print(lines[-1])
