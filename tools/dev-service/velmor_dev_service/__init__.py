"""Local messaging service for development and tests: HTTPS and WSS on one loopback port."""
