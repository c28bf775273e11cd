"""The browser view of a tidewell-live run: ``feed`` is all the live loop touches, ``state``
what the page shows, ``server`` the page and its controls, ``finished`` a finished run."""
