@echo off
rem Stops and removes the CorvaneServer service, its event source and the programs in
rem "%ProgramFiles%\Corvane Server"; the configuration in "%ProgramData%\Corvane Server"
rem stays. Run it as an administrator. It stops at the first step that fails.
setlocal EnableExtensions
set "service=CorvaneServer"
set "programs=%ProgramFiles%\Corvane Server"

sc query %service% >nul 2>&1
if errorlevel 1 goto :removed
sc query %service% | find "STOPPED" >nul
if errorlevel 1 (
    net stop %service% || (call :failed "stopping the service" & exit /b 1)
)
sc delete %service% >nul || (call :failed "deleting the service" & exit /b 1)

:removed
reg query "HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\%service%" >nul 2>&1
if not errorlevel 1 (
    reg delete "HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\%service%" /f >nul || (call :failed "removing the event source" & exit /b 1)
)
if exist "%programs%" (
    rmdir /s /q "%programs%" || (call :failed "removing %programs%" & exit /b 1)
)
echo CorvaneServer is removed; its configuration stays in %ProgramData%\Corvane Server.
exit /b 0

:failed
echo uninstall-service: %~1 failed; nothing further was done. 1>&2
exit /b 1
