"""Usage: scripts/find-cuda [cuda|host]

Says which CUDA toolkit the scripts build with here, for the GPU build (cuda, the default) or
the host execution layer's, and why any newer one is passed over: prints its nvcc (its folder
for host), with the notes on stderr. For the GPU build it also has nvcc compile a one-line
kernel with the host compiler it would take, as the scripts do before they build. Where nothing
fits and CUDA 13.0 would be brought, it says where to. Brings and installs nothing.

Exit status: 0 with a toolkit; 1 where none can be used (one line says what to install or set);
2 on a bad command line.
"""
import os
import sys

import checkout
import host_compiler
import plan


def main(words):
    if len(words) > 1 or words[:1] not in ([], ["cuda"], ["host"]):
        raise checkout.Failure("usage: scripts/find-cuda [cuda|host]", 2)
    mode = (words or ["cuda"])[0]
    chosen = plan.make(mode)
    plan.report(chosen, would=True)
    if mode == "host":
        print(chosen.root)
        return 0
    if not chosen.brings:
        compiler = host_compiler.choose(chosen.nvcc, chosen.toolkit.version, os.environ)
        if compiler:
            checkout.note("host compiler for nvcc: " + compiler)
    print(chosen.nvcc)
    return 0


if __name__ == "__main__":
    checkout.main("scripts/find-cuda", lambda: main(sys.argv[1:]))
