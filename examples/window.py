"""The window (the `taktomat-window` command): python examples/window.py --help"""

import sys

from taktomat_practice.window import main

sys.exit(main())
