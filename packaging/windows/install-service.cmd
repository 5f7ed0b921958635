@echo off
rem Installs CorvaneServer as a service that starts with Windows, with its event
rem source, and makes the configuration directory. Run it as an administrator from the
rem folder that holds CorvaneServer.exe.
setlocal
set "exe=%~dp0CorvaneServer.exe"
set "config=%ProgramData%\Corvane Server\Config"
sc create CorvaneServer binPath= "\"%exe%\"" start= auto DisplayName= "Corvane Server"
if errorlevel 1 exit /b 1
sc description CorvaneServer "TLS 1.3 server for Corvane clients"
set "source=HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\CorvaneServer"
reg add "%source%" /v EventMessageFile /t REG_EXPAND_SZ /d "%exe%" /f >nul
if errorlevel 1 exit /b 1
reg add "%source%" /v TypesSupported /t REG_DWORD /d 7 /f >nul
if errorlevel 1 exit /b 1
if not exist "%config%\certs" mkdir "%config%\certs"
if not exist "%config%\private" mkdir "%config%\private"
rem The key is for the service and the administrators only.
icacls "%config%\private" /inheritance:r /grant:r "*S-1-5-18:(OI)(CI)F" "*S-1-5-32-544:(OI)(CI)F" >nul
if not exist "%config%\config.json" copy "%~dp0config.json" "%config%\config.json" >nul
echo CorvaneServer is installed. Put the certificate chain and its key into
echo   %config%\certs\corvane-server.pem
echo   %config%\private\corvane-server.key.pem
echo and start it with: sc start CorvaneServer
