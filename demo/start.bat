@echo off
rem Starts the Quorvane tray without a console window.
cd /d "%~dp0"
set PYW=pythonw
if exist "%~dp0.venv\Scripts\pythonw.exe" set PYW="%~dp0.venv\Scripts\pythonw.exe"
start "" %PYW% -c "import pennock; pennock.main()"
