"""Starts the local messaging service; prints one JSON line (base URL, pin, CA file) when ready."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from velmor_dev_service.server import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
