"""python -m taktomat_practice: the terminal metronome."""

import sys

from .demo import main

if __name__ == "__main__":
    sys.exit(main())
