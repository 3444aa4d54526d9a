#!/bin/sh
# A PowerShell that never answers.
exec sleep 60
