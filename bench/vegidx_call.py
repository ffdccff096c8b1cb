"""One vegidx.ndvi call, as a user's script makes it; prints the call's own
time, and the resident memory before the call and at its peak, in kB.

    python vegidx_call.py INPUT OUTPUT RED NIR [CHUNK_SIZE]
"""
import sys
import time

import vegidx


def status_kb(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def main():
    chunk_size = int(sys.argv[5]) if len(sys.argv) > 5 else 256
    before = status_kb("VmRSS")
    start = time.perf_counter()
    vegidx.ndvi(sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), chunk_size,
                verbose=False)
    seconds = time.perf_counter() - start
    print(f"work_s={seconds:.6f} rss_before_kb={before} peak_kb={status_kb('VmHWM')}",
          file=sys.stderr)


if __name__ == "__main__":
    main()
