// Thread object and CWinThread controlling function.
