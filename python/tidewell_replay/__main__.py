import sys

from tidewell_replay.cli import main

sys.exit(main())
