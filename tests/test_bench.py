"""The benchmark runs end to end on a tiny scene (a smoke test: no timings
are asserted)."""
import os
import subprocess
import sys

BENCH = os.path.join(os.path.dirname(__file__), "..", "bench", "run.py")


def test_benchmark_smoke(tmp_path):
    result = subprocess.run(
        [sys.executable, BENCH, "--size", "300", "--runs", "1", "--work-dir", str(tmp_path),
         "--layouts", "striped", "cog", "--tall"],
        capture_output=True, text=True, timeout=900)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    out = result.stdout
    for line in ("striped (300 x 300, 4 x UInt16)", "cog (300 x 300, 4 x UInt16)",
                 "striped, 4 x taller (300 x 1200, 4 x UInt16)", "Targets"):
        assert line in out, out
    rows = {line.split()[0]: line for line in out.splitlines() if line.startswith("  ")}
    assert "(reference)" in rows["vegidx"]
    assert "(no NDVI)" in rows["floor"]
    # Peers that use vegidx's arithmetic agree to the bit; missing ones say why.
    for peer in ("gdal_calc", "rasterio"):
        assert "bit-exact" in rows[peer] or "skipped" in rows[peer], rows[peer]
