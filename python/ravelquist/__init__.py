"""ravelquist: short-horizon trading-signal research library.

The library itself is the native module ``ravelquist._ext``; import it directly.
"""
