"""scripts/find-cuda: which CUDA toolkit the scripts would take (the usage is the script's own header)."""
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
