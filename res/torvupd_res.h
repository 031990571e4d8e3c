/* Resource ids of the updater, shared by torvupd.rc and the program's code.
   Plain #define: the resource compiler reads nothing else. */
#pragma once

#define UPD_RES_DIALOG 101   /* the confirmation dialog */
#define UPD_RES_ICON 102     /* the program's icon */
#define UPD_RES_QUESTION 1000 /* the dialog's question (static text) */
