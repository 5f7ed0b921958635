@echo off
rem Installs CorvaneServer as a service from the unpacked zip, as the MSI does: the
rem programs into "%ProgramFiles%\Corvane Server" (where only administrators write), the
rem service under its virtual account NT SERVICE\CorvaneServer, started with Windows and
rem restarted 5 s after a failure, its event source, and the configuration directory
rem "%ProgramData%\Corvane Server\Config" with rights for SYSTEM and the administrators to
rem write and the service to read. Run it as an administrator. Run again, it replaces the
rem programs and the service; the configuration stays. It stops at the first step that fails.
setlocal EnableExtensions
set "service=CorvaneServer"
set "programs=%ProgramFiles%\Corvane Server"
set "exe=%programs%\CorvaneServer.exe"
set "config=%ProgramData%\Corvane Server\Config"
set "source=HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\%service%"
rem The service's own security identifier (from its name), so that icacls needs no lookup.
set "account=*S-1-5-80-2685332391-3332482080-2457386316-85645902-1266097067"

sc query %service% >nul 2>&1
if errorlevel 1 goto :copy
echo The service %service% is installed already; it is stopped and made again.
sc query %service% | find "STOPPED" >nul
if errorlevel 1 (
    net stop %service% || (call :failed "stopping the service" & exit /b 1)
)
sc delete %service% >nul || (call :failed "deleting the old service" & exit /b 1)

:copy
if not exist "%programs%\licenses" (
    mkdir "%programs%\licenses" || (call :failed "making %programs%" & exit /b 1)
)
for %%f in (CorvaneServer.exe corvane-client.exe README.txt VERSIONS.txt config.json) do (
    copy /y "%~dp0%%f" "%programs%\%%f" >nul || (call :failed "copying %%f" & exit /b 1)
)
copy /y "%~dp0licenses\*.txt" "%programs%\licenses\" >nul || (call :failed "copying the licenses" & exit /b 1)

sc create %service% binPath= "\"%exe%\"" start= auto obj= "NT SERVICE\%service%" DisplayName= "Corvane Server" >nul || (call :failed "creating the service" & exit /b 1)
sc description %service% "TLS 1.3 server for Corvane clients" >nul || (call :failed "describing the service" & exit /b 1)
rem Restarted 5 s after a failure, as the Linux unit is; a stop with an exit code other than
rem 0 counts as a failure too.
sc failure %service% reset= 86400 actions= restart/5000 >nul || (call :failed "setting the failure actions" & exit /b 1)
reg add "HKLM\SYSTEM\CurrentControlSet\Services\%service%" /v FailureActionsOnNonCrashFailures /t REG_DWORD /d 1 /f >nul || (call :failed "setting the failure flag" & exit /b 1)

rem The event log reads the entries' texts from the program's message table.
reg add "%source%" /v EventMessageFile /t REG_EXPAND_SZ /d "%exe%" /f >nul || (call :failed "registering the event source" & exit /b 1)
reg add "%source%" /v TypesSupported /t REG_DWORD /d 7 /f >nul || (call :failed "registering the event source" & exit /b 1)

for %%d in ("%config%" "%config%\certs" "%config%\private") do (
    if not exist "%%~d" (
        mkdir "%%~d" || (call :failed "making %%~d" & exit /b 1)
    )
)
rem Config\ and certs\: SYSTEM and the administrators write, the service and the users read.
rem private\: read by the service alone, beside SYSTEM and the administrators.
icacls "%config%" /inheritance:r /grant:r "*S-1-5-18:(OI)(CI)F" "*S-1-5-32-544:(OI)(CI)F" "%account%:(OI)(CI)RX" "*S-1-5-32-545:(OI)(CI)RX" >nul || (call :failed "setting the rights of %config%" & exit /b 1)
icacls "%config%\private" /inheritance:r /grant:r "*S-1-5-18:(OI)(CI)F" "*S-1-5-32-544:(OI)(CI)F" "%account%:(OI)(CI)R" >nul || (call :failed "setting the rights of %config%\private" & exit /b 1)
if not exist "%config%\config.json" (
    copy "%~dp0config.json" "%config%\config.json" >nul || (call :failed "copying config.json" & exit /b 1)
)

echo CorvaneServer is installed in %programs%. Put the certificate chain and its key into
echo   %config%\certs\corvane-server.pem
echo   %config%\private\corvane-server.key.pem
echo and start it with: sc start %service%
exit /b 0

:failed
echo install-service: %~1 failed; nothing further was done. 1>&2
exit /b 1
