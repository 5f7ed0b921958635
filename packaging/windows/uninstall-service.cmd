@echo off
rem Stops and removes the CorvaneServer service and its event source; the configuration
rem in %ProgramData%\Corvane Server stays.
sc stop CorvaneServer >nul 2>&1
sc delete CorvaneServer
if errorlevel 1 exit /b 1
reg delete "HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\CorvaneServer" /f >nul 2>&1
exit /b 0
