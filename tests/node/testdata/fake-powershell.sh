#!/bin/sh
# Answers the screen query the way Windows PowerShell does on a two-screen PC.
printf '\\\\.\\DISPLAY2|1920|0|1280|1024|False\r\n'
printf '\\\\.\\DISPLAY1|0|0|1920|1080|True\r\n'
echo 'a warning on standard error' >&2
