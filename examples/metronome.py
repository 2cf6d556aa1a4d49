"""The terminal metronome (the `taktomat` command): python examples/metronome.py --help"""

import sys

from taktomat_practice.demo import main

sys.exit(main())
